// Shared helpers of the test programs: a scripted prompter, a recording notifier, temporary
// folders and small file helpers.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Env.h"
#include "platform/Notifier.h"
#include "platform/Prompter.h"
#include "text/var_container.h"

namespace testing_support {

// Thrown by the end-process hook that the test main installs, so a test can observe
// "the program ends at once" without the test program ending.
struct ProcessEnded : std::runtime_error {
  explicit ProcessEnded(int code) : std::runtime_error("process ended"), exitCode(code) {}
  int exitCode;
};

// Answers prompts from a queue and records every prompt it was shown. An empty queue answers
// with the declining choice and records a test failure (a prompt nobody expected).
class ScriptedPrompter : public platform::Prompter {
 public:
  ScriptedPrompter();   // installs itself as the process prompter
  ~ScriptedPrompter() override;  // restores the previous one
  void Expect(platform::Answer answer) { std::lock_guard<std::mutex> l(mutex_); answers_.push_back(answer); }
  // When set, an empty queue answers with this instead of failing.
  void SetDefault(platform::Answer answer) { std::lock_guard<std::mutex> l(mutex_); hasDefault_ = true; default_ = answer; }
  platform::Answer Ask(const platform::Prompt& prompt) override;
  std::vector<platform::Prompt> prompts() { std::lock_guard<std::mutex> l(mutex_); return prompts_; }
  size_t remaining() { std::lock_guard<std::mutex> l(mutex_); return answers_.size(); }

 private:
  std::mutex mutex_;  // guards everything below
  std::deque<platform::Answer> answers_;
  std::vector<platform::Prompt> prompts_;
  bool hasDefault_ = false;
  platform::Answer default_ = platform::Answer::kOk;
  platform::Prompter* previous_;
};

// Records every notification in order.
class RecordingNotifier : public platform::Notifier {
 public:
  struct Event {
    uint32_t message;
    uint32_t wparam;  // 0 for texts
    int32_t lparam;
    std::string text;
    bool isText;
    bool sent;
  };
  void Post(uint32_t message, uint32_t wparam, int32_t lparam) override;
  void PostText(uint32_t message, const std::string& text, int32_t lparam) override;
  void SendText(uint32_t message, const std::string& text) override;
  std::vector<Event> events();
  void Clear();

 private:
  std::mutex mutex_;  // guards events_
  std::vector<Event> events_;
};

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() joined with a relative name (slashes or backslashes).
  std::string Path(const std::string& relative) const;

 private:
  std::string path_;
};

// Installs an Env for the lifetime of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(platform::Env* env) : previous_(platform::SetEnvForTesting(env)) {}
  ~ScopedEnv() { platform::SetEnvForTesting(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  platform::Env* previous_;
};

// Installs a string table with the given texts for the lifetime of the object and puts the
// previous one back at its end.
class ScopedTable {
 public:
  using Texts = std::vector<std::pair<std::string, std::string>>;  // key, text
  explicit ScopedTable(const Texts& texts = {});
  ~ScopedTable();
  ScopedTable(const ScopedTable&) = delete;
  ScopedTable& operator=(const ScopedTable&) = delete;
  var_container* table() { return &table_; }

 private:
  var_container table_;
  var_container* previous_;
};

// Makes folder the current directory for the lifetime of the object (the engine takes item paths
// relative to the game root), then goes back.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& folder);
  ~ScopedCurrentDirectory();
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::string previous_;
};

// Loading streaming settings sets process-wide state of the streaming subsystem: the version
// prefix of the virtual packages and the game root. A test that loads them holds one of these,
// which clears the prefix for the test and puts both back at its end, so that the tests that run
// later in the same program see only what they set themselves.
class StreamingGlobalsGuard {
 public:
  StreamingGlobalsGuard();
  ~StreamingGlobalsGuard();
  StreamingGlobalsGuard(const StreamingGlobalsGuard&) = delete;
  StreamingGlobalsGuard& operator=(const StreamingGlobalsGuard&) = delete;

 private:
  std::string prefix_, root_;
};

// Whole-file helpers through the platform layer; they fail the test on error.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// The file's bytes, or "" when it cannot be read (no test failure: for diagnostics).
std::string ReadFileIfPresent(const std::string& path);
// The UTF-16 bytes of UTF-8 text: little-endian, after the byte-order mark unless bom is false;
// big-endian after its byte-order mark.
std::string Utf16LeBytes(const std::string& utf8, bool bom = true);
std::string Utf16BeBytes(const std::string& utf8);
// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint32_t seed);
// Polls (every 20 ms of the Env's clock) until path is a file; false when timeoutMs pass first.
// For files that another process makes to say how far it got.
bool WaitForFile(const std::string& path, uint32_t timeoutMs);
// Runs a shell command line natively (not available on win32: returns -1 there).
int RunCommand(const std::string& commandLine, std::string* output = nullptr);
bool OnWine();  // running as a Windows program (under Wine in this project's tests)

}  // namespace testing_support
