#include "platform/Env.h"

namespace platform {

Env* DefaultEnv();  // defined by the target's implementation

namespace {
Env* g_env = nullptr;
}

Env* GetEnv() { return g_env ? g_env : DefaultEnv(); }

Env* SetEnvForTesting(Env* env) {
  Env* previous = GetEnv();
  g_env = env;
  return previous;
}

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
