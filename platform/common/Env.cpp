/*
 * Gives access to the process's Env and builds file and path helpers on top of it. Path functions
 * accept both slash and backslash as separators, and MakeDirectories and SyncParentDirectory reach
 * the file system through GetEnv, so an Env installed for tests serves them too.
 */
#include "platform/Env.h"

#include <algorithm>
#include <vector>

namespace platform {

Env* DefaultEnv();  // defined by the target's implementation

namespace {
Env* g_env = nullptr;
}

Env* GetEnv() { return g_env ? g_env : DefaultEnv(); }

// Returns the Env that was in effect, which is the default one rather than null when none was
// installed. g_env is a plain pointer, so swap it while no other thread uses it.
Env* SetEnvForTesting(Env* env) {
  Env* previous = GetEnv();
  g_env = env;
  return previous;
}

// Copies through a buffer of at most 4 MiB: 10 MiB go as 4, 4 and 2. A failure leaves the pieces
// already written in place.
bool File::CopyFrom(File* source, uint64_t sourceOffset, uint64_t offset, uint64_t n) {
  constexpr uint64_t kPiece = 4u << 20;
  std::vector<char> buffer(static_cast<size_t>(std::min(n, kPiece)));
  for (uint64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), n - done));
    size_t got = 0, put = 0;
    if (!source->ReadAt(sourceOffset + done, buffer.data(), want, &got) || got != want) return false;
    if (!WriteAt(offset + done, buffer.data(), want, &put) || put != want) return false;
    done += want;
  }
  return true;
}

std::string ParentDirectory(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return path.substr(0, 1);
  if (cut == 2 && path[1] == ':') return path.substr(0, 3);  // a drive's root
  return path.substr(0, cut);
}

bool SyncParentDirectory(const std::string& path) { return GetEnv()->SyncDirectory(ParentDirectory(path)); }

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  if (last == '\\' || last == '/') return dir + name;
  return dir + "\\" + name;
}

bool MakeDirectories(const std::string& path) {
  Env* env = GetEnv();
  if (path.empty()) return false;
  if (env->GetPathKind(path) == PathKind::kDirectory) return true;
  // For "C:\a\b" the separator after the colon is skipped, "C:\a" is made here and the full path
  // at the end. With a trailing separator the loop has already made the last folder.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '\\' && path[i] != '/') continue;
    if (path[i - 1] == ':' || path[i - 1] == '\\' || path[i - 1] == '/') continue;  // drive or root
    const std::string prefix = path.substr(0, i);
    if (env->GetPathKind(prefix) != PathKind::kDirectory && !env->CreateDirectory(prefix)) return false;
  }
  const char last = path.back();
  if (last == '\\' || last == '/') return env->GetPathKind(path) == PathKind::kDirectory;
  return env->CreateDirectory(path);
}

}  // namespace platform
