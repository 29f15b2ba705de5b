// Patch packages arrive from the network. Applies arbitrary bytes as two patch packages to a small
// installation in a folder of its own and requires that nothing is ever written outside it: every
// path that the application creates, writes, moves or deletes through the platform layer must lie
// inside the installation (which covers every folder above it, up to the root of the file system),
// and the two folders the fuzzer owns above it must never gain anything. The sanitizers catch any
// read beyond what the package holds.
//
// Input: one mode byte, then the file, optionally followed by "--second patch--" and a second
// file (without one, the same file is applied twice). Mode bit 0 set: the file's header and table are given in
// plain form and enciphered here (each entry on its own, where the plain header puts the table),
// so that mutations reach the fields and the item paths instead of cipher blocks.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/PatchApply.h"
#include "package/CPK.h"
#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "tests/fuzz/PackageInput.h"

namespace {

using fuzz_input::EncipherPlainPackage;
using fuzz_input::WriteFreshFile;

// Separates the first patch from the second in an input.
constexpr char kSecondPatch[] = "--second patch--";

// Goes on after errors, skips files that cannot be made, gives up where a question would wait.
class AnswerContinue : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt& prompt) override {
    if (prompt.buttons == platform::Buttons::kYesNo) return platform::Answer::kYes;
    if (prompt.buttons == platform::Buttons::kAbortRetryIgnore) return platform::Answer::kIgnore;
    return platform::DeclineAnswer(prompt.buttons);
  }
};

// The names in a folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  platform::GetEnv()->ListDirectory(folder, &entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The path with "." and ".." resolved and backslashes as slashes, absolute (relative paths are taken
// from the current directory), as the system will resolve it: the installation holds no links.
std::string Resolve(const std::string& path, const std::string& current) {
  std::string p = path;
  for (char& c : p) if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p = current + "/" + p;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Stops the fuzzer at the first change asked for outside the installation.
class ConfinedEnv : public platform::EnvWrapper {
 public:
  ConfinedEnv(platform::Env* target, std::string root) : EnvWrapper(target), root_(std::move(root)) {}

  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    if ((a & platform::kWrite) || d != platform::Disposition::kOpenExisting) Check("opens for writing", p);
    return EnvWrapper::OpenFile(p, a, s, d, f);
  }
  bool DeleteFile(const std::string& p) override { Check("deletes", p); return EnvWrapper::DeleteFile(p); }
  bool RemoveDirectory(const std::string& p) override { Check("removes", p); return EnvWrapper::RemoveDirectory(p); }
  bool CreateDirectory(const std::string& p) override { Check("creates", p); return EnvWrapper::CreateDirectory(p); }
  bool SetFileWritable(const std::string& p) override { Check("changes", p); return EnvWrapper::SetFileWritable(p); }
  bool MoveFile(const std::string& a, const std::string& b) override {
    Check("moves", a);
    Check("moves onto", b);
    return EnvWrapper::MoveFile(a, b);
  }
  bool CopyFile(const std::string& a, const std::string& b) override {
    Check("copies onto", b);
    return EnvWrapper::CopyFile(a, b);
  }

 private:
  void Check(const char* what, const std::string& path) {
    const std::string resolved = Resolve(path, CurrentDirectory());
    if (resolved.compare(0, root_.size() + 1, root_ + "/") == 0) return;
    std::fprintf(stderr, "the patch application %s %s (%s), outside the game root %s\n", what, path.c_str(),
                 resolved.c_str(), root_.c_str());
    __builtin_trap();
  }

  std::string root_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnswerContinue prompter;
  // outer/middle/root: the installation is root; outer and middle must never gain anything.
  static const std::string outer = [] {
    platform::SetPrompter(&prompter);
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/patch_apply_fuzz_" + std::to_string(getpid());
  }();
  static const std::string middle = outer + "/middle";
  // The folders go when the fuzzer ends.
  static const struct Cleanup {
    ~Cleanup() { DeleteTree(outer); }
  } cleanup;
  static const std::string root = middle + "/root";
  // The confinement compares resolved paths: the root's own as the system spells it.
  static ConfinedEnv* confined = [] {
    platform::MakeDirectories(root);
    char real[PATH_MAX];
    if (!realpath(root.c_str(), real)) {
      std::fprintf(stderr, "cannot resolve %s\n", root.c_str());
      std::abort();
    }
    return new ConfinedEnv(platform::GetEnv(), real);
  }();
  if (size < 1) return 0;
  // Two patches applied one after the other, so that whatever the first leaves behind (files,
  // folders, packages, a journal) meets the second: the bytes after kSecondPatch, or the same
  // package again when there is none.
  std::string first(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string second;
  const size_t cut = first.find(kSecondPatch);
  if (cut == std::string::npos) {
    second = first;
  } else {
    second = first.substr(cut + sizeof kSecondPatch - 1);
    first.resize(cut);
  }
  if (data[0] & 1) {
    EncipherPlainPackage(&first);
    EncipherPlainPackage(&second);
  }

  platform::Env* env = platform::GetEnv();
  DeleteTree(root);
  platform::MakeDirectories(root + "/launcher");
  platform::MakeDirectories(root + "/data");
  const std::string patches[] = {first, second};
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "patch.cpk" : "patch2.cpk";
    const std::string patch = root + "/launcher/" + name;
    if (!WriteFreshFile(patch, patches[i])) return 0;
    {
      // Keep the harness's memory bounded: compressed items are decompressed whole.
      CPK check;
      if (!check.Open(patch, CPK::Access::kReadOnly)) continue;
      bool tooLarge = false;
      for (uint32_t j = 0; j < check.header().usedCount; ++j) {
        if (check.entry(static_cast<int>(j)).fullSize > (16u << 20)) tooLarge = true;
      }
      if (tooLarge) continue;
    }
    const std::string previous = env->CurrentDirectory();
    env->SetCurrentDirectory(root);
    std::atomic<bool> stop{false};
    engine::PatchContext context;
    context.stop = &stop;
    context.journalPath = "launcher\\patch.journal";
    {
      // Confined for the applier's whole life, its end included.
      struct Confine {
        platform::Env* previous;
        ~Confine() { platform::SetEnvForTesting(previous); }
      } confine{platform::SetEnvForTesting(confined)};
      engine::PatchApplier applier(context);
      applier.Merge("launcher\\" + name);
    }
    env->SetCurrentDirectory(previous);
  }
  if (Names(outer) != std::vector<std::string>{"middle"} || Names(middle) != std::vector<std::string>{"root"}) {
    std::fprintf(stderr, "a patch wrote outside the game root\n");
    __builtin_trap();
  }
  return 0;
}
