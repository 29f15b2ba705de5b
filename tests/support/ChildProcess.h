// A program run by a test with its output captured (standard output and standard error together)
// and its standard input writable, that the test can wait for, read, feed and kill.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args (each passed as one argument) in workingDirectory (empty: the
  // test's own). False when it could not be started.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& workingDirectory = std::string());
  // Waits until the output contains text, or timeoutMs passed, or the child ended without it.
  bool WaitForOutput(const std::string& text, uint32_t timeoutMs);
  // The same for text somewhere after the first occurrence of anchor.
  bool WaitForOutputAfter(const std::string& anchor, const std::string& text, uint32_t timeoutMs);
  // Writes to the child's standard input.
  bool Write(const std::string& text);
  // Waits for the end of the child; its exit status, or -1 when it did not end in time (it is
  // killed then) or was killed.
  int Wait(uint32_t timeoutMs);
  // Ends the child at once (SIGKILL; TerminateProcess on Windows) and waits for it.
  void Kill();
  // Everything the child wrote so far.
  std::string output();
  uint32_t pid() const { return pid_; }

 private:
  void ReadLoop();

  std::mutex mutex_;  // guards output_ and ended_
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;  // the output pipe closed
  std::thread reader_;
  uint32_t pid_ = 0;
  bool running_ = false;
  int status_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;
  void* outRead_ = nullptr;
  void* inWrite_ = nullptr;
#else
  int outRead_ = -1;
  int inWrite_ = -1;
#endif
};

}  // namespace testing_support
