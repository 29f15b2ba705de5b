/*
 * Helpers that tests share: scripted prompts, recorded notifications, temporary folders, file
 * access and text encoding. Several are guards that replace a process-wide setting in the
 * constructor and put the old one back in the destructor, so overlapping guards of one kind must
 * end in reverse order. The prompter and the notifier lock around their lists, so other threads
 * may call them while a test is running.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "package/FileUtil.h"
#include "platform/Text.h"
#include "streaming/VDPK.h"

namespace testing_support {

ScriptedPrompter::ScriptedPrompter() { previous_ = platform::SetPrompter(this); }
ScriptedPrompter::~ScriptedPrompter() { platform::SetPrompter(previous_); }

// Scripted answers are used up first, in order, then the default if one was set. With neither, the
// test fails and the prompt is declined, so the code under test goes on instead of waiting. The
// prompt is recorded in all three cases.
platform::Answer ScriptedPrompter::Ask(const platform::Prompt& prompt) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompts_.push_back(prompt);
  if (!answers_.empty()) {
    platform::Answer answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  if (hasDefault_) return default_;
  ADD_FAILURE() << "unexpected prompt: [" << prompt.caption << "] " << prompt.text;
  return platform::DeclineAnswer(prompt.buttons);
}

// The last two values of an event tell the three calls apart: false, false for Post, true, false
// for PostText and true, true for SendText.
void RecordingNotifier::Post(uint32_t message, uint32_t wparam, int32_t lparam) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({message, wparam, lparam, std::string(), false, false});
}
void RecordingNotifier::PostText(uint32_t message, const std::string& text, int32_t lparam) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({message, 0, lparam, text, true, false});
}
void RecordingNotifier::SendText(uint32_t message, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({message, 0, 0, text, true, true});
}
// Hands out a copy made under the lock, so a test can go through it while more events arrive.
std::vector<RecordingNotifier::Event> RecordingNotifier::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}
void RecordingNotifier::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

namespace {
std::string TempRoot() {
#ifdef _WIN32
  const char* t = std::getenv("TEMP");
  return t ? t : ".";
#else
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
#endif
}

// Empties a directory before removing it, since the removal expects it to be empty. Results are
// ignored: this is cleanup and must not fail a test.
void RemoveAll(const std::string& path) {
  platform::Env* env = platform::GetEnv();
  std::vector<platform::DirEntry> entries;
  if (env->GetPathKind(path) == platform::PathKind::kDirectory && env->ListDirectory(path, &entries)) {
    for (const auto& e : entries) {
      const std::string child = platform::JoinPath(path, e.name);
      if (e.isDirectory) RemoveAll(child);
      else env->DeleteFile(child);
    }
    env->RemoveDirectory(path);
  } else {
    env->DeleteFile(path);
  }
}
}  // namespace

// The process id keeps test programs running side by side apart, and the counter separates folders
// within one program. A name that is already taken, perhaps left by an earlier process with the
// same id, just moves on to the next number. If all attempts fail, path_ stays empty and the
// destructor removes nothing.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  platform::Env* env = platform::GetEnv();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = TempRoot();
#ifdef _WIN32
    candidate += "\\";
#else
    candidate += "/";
#endif
    candidate += "launcher-test-" + std::to_string(env->CurrentProcessId()) + "-" + std::to_string(counter++);
    if (env->GetPathKind(candidate) == platform::PathKind::kNone && env->CreateDirectory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder";
}

// Setting LAUNCHER_KEEP_TEMP to any value, even an empty one where the platform allows that,
// leaves the folder in place for inspection.
TempDir::~TempDir() {
  if (!path_.empty() && std::getenv("LAUNCHER_KEEP_TEMP") == nullptr) RemoveAll(path_);
}

std::string Utf16LeBytes(const std::string& utf8, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  // Low byte first: the euro sign U+20AC becomes AC 20. A character beyond U+FFFF arrives as two
  // units, each written this way.
  for (char16_t c : platform::Utf8ToUtf16(utf8)) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string Utf16BeBytes(const std::string& utf8) {
  std::string out("\xFE\xFF");
  // High byte first, so U+20AC becomes 20 AC; the byte order mark is always written here.
  for (char16_t c : platform::Utf8ToUtf16(utf8)) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

// The table is filled before it is installed, so nobody looks up texts in a half-filled one.
ScopedTable::ScopedTable(const Texts& texts) {
  for (const auto& t : texts) table_.Add(t.first, t.second);
  previous_ = LauncherTable();
  SetLauncherTable(&table_);
}

ScopedTable::~ScopedTable() { SetLauncherTable(previous_); }

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& folder)
    : previous_(platform::GetEnv()->CurrentDirectory()) {
  EXPECT_TRUE(platform::GetEnv()->SetCurrentDirectory(folder)) << folder;
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() { platform::GetEnv()->SetCurrentDirectory(previous_); }

// Looks at least once, even with a timeout of 0, and then about every 20 ms. True only means that
// the file exists; its writer may not have finished.
bool WaitForFile(const std::string& path, uint32_t timeoutMs) {
  platform::Env* env = platform::GetEnv();
  const uint64_t start = env->TickMs();
  while (env->GetPathKind(path) != platform::PathKind::kFile) {
    if (env->TickMs() - start > timeoutMs) return false;
    env->SleepMs(20);
  }
  return true;
}

// Saves both settings but clears only the prefix; the game root stays as it was until the test
// sets it.
StreamingGlobalsGuard::StreamingGlobalsGuard()
    : prefix_(streaming::VersionPrefix()), root_(streaming::GameRoot()) {
  streaming::SetVersionPrefix("");
}

StreamingGlobalsGuard::~StreamingGlobalsGuard() {
  streaming::SetVersionPrefix(prefix_);
  streaming::SetGameRoot(root_);
}

std::string TempDir::Path(const std::string& relative) const {
  // Tests may write either slash; the path comes out with the platform's own.
  std::string r = relative;
#ifdef _WIN32
  for (char& c : r) if (c == '/') c = '\\';
  return path_ + "\\" + r;
#else
  for (char& c : r) if (c == '\\') c = '/';
  return path_ + "/" + r;
#endif
}

std::string ReadFileBytes(const std::string& path) {
  // Sharing for writing lets a test read a file that the code under test still holds open for
  // writing.
  auto file = platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead | platform::kShareWrite,
                                           platform::Disposition::kOpenExisting);
  if (!file) { ADD_FAILURE() << "cannot open " << path; return std::string(); }
  uint64_t size = 0;
  if (!file->Size(&size)) { ADD_FAILURE() << "cannot get the size of " << path; return std::string(); }
  // Checked before the cast to size_t, which would cut off a large size in a 32-bit program.
  if (size > SIZE_MAX / 2) { ADD_FAILURE() << path << " is too large to read whole"; return std::string(); }
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (size && (!file->Read(&bytes[0], bytes.size(), &got) || got != bytes.size())) ADD_FAILURE() << "short read " << path;
  return bytes;
}

// The quiet counterpart of ReadFileBytes: a file that is absent, unreadable or larger than 64 MiB
// gives an empty string and no test failure. A short read returns the bytes that did arrive, which
// suits a file that is still changing.
std::string ReadFileIfPresent(const std::string& path) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead | platform::kShareWrite,
                                           platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file || !file->Size(&size) || size > (64u << 20)) return std::string();
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (size && !file->Read(&bytes[0], bytes.size(), &got)) return std::string();
  bytes.resize(got);
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kWrite, platform::kShareRead, platform::Disposition::kCreateAlways);
  if (!file) { ADD_FAILURE() << "cannot create " << path; return; }
  size_t put = 0;
  if (!bytes.empty() && (!file->Write(bytes.data(), bytes.size(), &put) || put != bytes.size())) ADD_FAILURE() << "short write " << path;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng() & 0xFF);
  return out;
}

// Appends the command's standard output to *output, which may be null, and returns its exit code.
// -1 stands for a command that could not be started or did not exit normally, and for every call
// on Windows.
int RunCommand(const std::string& commandLine, std::string* output) {
#ifdef _WIN32
  (void)commandLine; (void)output;
  return -1;
#else
  FILE* pipe = popen(commandLine.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) if (output) output->append(buffer, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool OnWine() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace testing_support
