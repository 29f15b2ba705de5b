/*
 * Runs a child program with pipes on its standard streams and gathers what it prints. Start
 * creates the pipes and the process, then a reader thread that appends to output_ under mutex_ and
 * signals changed_. The waits for output sleep on that signal, and ended_ releases them once
 * nothing more will come. Wait and Kill collect the process, clear running_ and join the reader,
 * so the output no longer changes afterwards. running_ and status_ are not guarded by the mutex,
 * so one thread should do the starting, waiting and killing.
 */
#include "tests/support/ChildProcess.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>

#include "platform/Text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace testing_support {

namespace {
#ifdef _WIN32
// One argument quoted as the C runtime's parser reads it back.
std::string Quote(const std::string& arg) {
  // Backslashes are literal unless a quote follows, so C:\x passes unchanged. An empty argument
  // must be quoted or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: one backslash and a quote turn into three
    // backslashes and a quote. Before other characters they stay as they are.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Backslashes at the end stand before the closing quote, so they are doubled; otherwise the last
  // would escape it.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}
#endif
}  // namespace

// The order matters: the child is ended so that the reader can finish, and the reader is joined
// before the handles it uses are closed.
ChildProcess::~ChildProcess() {
  if (running_) Kill();
  if (reader_.joinable()) reader_.join();
#ifdef _WIN32
  if (inWrite_) CloseHandle(inWrite_);
  if (outRead_) CloseHandle(outRead_);
  if (process_) CloseHandle(process_);
#else
  if (inWrite_ >= 0) close(inWrite_);
  if (outRead_ >= 0) close(outRead_);
#endif
}

#ifdef _WIN32

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, inRead, inWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return false;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return false;
  // The child must not inherit the parent's ends. Holding a write end of its own input, it would
  // never see that input end.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  std::string line = Quote(program);
  for (const auto& a : args) line += " " + Quote(a);
  // CreateProcessW may write into the command line, so it gets a buffer that can be changed.
  std::u16string wide = platform::Utf8ToUtf16(line);
  const std::u16string cwd = platform::Utf8ToUtf16(workingDirectory);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = inRead;
  start.hStdOutput = outWrite;
  start.hStdError = outWrite;
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(&wide[0]), nullptr, nullptr, TRUE, 0, nullptr,
                                 workingDirectory.empty() ? nullptr : reinterpret_cast<const wchar_t*>(cwd.c_str()),
                                 &start, &info);
  // Closed whether or not the start worked. While the parent held its copy of outWrite, the pipe
  // would never count as closed for the reader.
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (!ok) {
    CloseHandle(outRead);
    CloseHandle(inWrite);
    return false;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  outRead_ = outRead;
  inWrite_ = inWrite;
  running_ = true;
  // Comes last because ReadLoop uses outRead_ and process_ from its first round.
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void ChildProcess::ReadLoop() {
  // Polls instead of blocking in ReadFile: a program the child started may hold the pipe open
  // after the child has ended, and the reader must still finish then.
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(outRead_, nullptr, 0, nullptr, &available, nullptr)) break;  // closed
    if (available > 0) {
      DWORD got = 0;
      // Asks for no more than is known to be waiting, so ReadFile does not block.
      if (!ReadFile(outRead_, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) ||
          got == 0) {
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, got);
      changed_.notify_all();
      continue;
    }
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      // Ended: take what is left, then stop.
      if (PeekNamedPipe(outRead_, nullptr, 0, nullptr, &available, nullptr) && available > 0) continue;
      break;
    }
    Sleep(10);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool ChildProcess::Write(const std::string& text) {
  DWORD put = 0;
  return inWrite_ && WriteFile(inWrite_, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
         put == text.size();
}

int ChildProcess::Wait(uint32_t timeoutMs) {
  // A second call returns the stored status; without a start that is -1.
  if (!running_) return status_;
  if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  running_ = false;
  status_ = static_cast<int>(code);
  if (reader_.joinable()) reader_.join();
  return status_;
}

void ChildProcess::Kill() {
  if (!running_) return;
  // Under Wine, ending a process that is still starting (a 32-bit program in a 64-bit prefix
  // starts through a second loader) was seen to end the Wine server itself, and with it every
  // program of the prefix. A child that has not yet printed anything is given a few seconds to
  // get going (or to end) first; every program these tests kill prints as soon as it runs.
  {
    // The lock is confined to this block. The reader needs the mutex to finish, so holding it
    // until the join below would deadlock.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !output_.empty() || ended_; });
  }
  TerminateProcess(process_, 137);
  WaitForSingleObject(process_, INFINITE);
  running_ = false;
  status_ = -1;
  if (reader_.joinable()) reader_.join();
}

#else

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory) {
  int out[2], in[2];
  // O_CLOEXEC closes these descriptors at execv, while the copies made by dup2 lack the flag and
  // stay open as 0, 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so it is filled once all has stopped growing. This
  // happens before fork, which leaves the child no memory to allocate.
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // _exit skips the exit handlers and stream buffers copied from the test process. Wait then
    // reports 127.
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The reader sees the end of the output only when the last write end is closed, so the parent
  // gives up its copy.
  close(out[1]);
  close(in[0]);
  outRead_ = out[0];
  inWrite_ = in[1];
  pid_ = static_cast<uint32_t>(child);
  running_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void ChildProcess::ReadLoop() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(outRead_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<size_t>(got));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool ChildProcess::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only a part: if 4 of 10 bytes go, the next round continues at byte 4.
    const ssize_t put = write(inWrite_, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

int ChildProcess::Wait(uint32_t timeoutMs) {
  if (!running_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so it is polled about every 10 ms. Even a timeout of 0 checks once
    // before killing.
    const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      running_ = false;
      // An exit with 3 gives 3; an end by a signal gives -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Kill() {
  // Once the child has been collected its pid may belong to another process, so nothing is
  // signalled then.
  if (!running_) return;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(pid_), &status, 0);
  running_ = false;
  status_ = -1;
  if (reader_.joinable()) reader_.join();
}

#endif

bool ChildProcess::WaitForOutput(const std::string& text, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also ends when the output does, hence the second search. Text printed before the call
  // counts too.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return output_.find(text) != std::string::npos || ended_; }) &&
         output_.find(text) != std::string::npos;
}

bool ChildProcess::WaitForOutputAfter(const std::string& anchor, const std::string& text, uint32_t timeoutMs) {
  // Called only with mutex_ held. With anchor "ready", the output "ok ready ok" matches "ok" by
  // its second occurrence.
  auto found = [&] {
    const size_t at = output_.find(anchor);
    return at != std::string::npos && output_.find(text, at + anchor.size()) != std::string::npos;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return found() || ended_; }) && found();
}

std::string ChildProcess::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

}  // namespace testing_support
