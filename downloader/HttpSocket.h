// One download job at a time, on a thread of its own: the file named by the last segment of the
// URL path is written to "launcher\download\<name>", resuming a partial file with a byte range and trying
// the mirrors of a comma-separated URL list in turn until the file is complete. Status texts, the
// log of the HTTP exchange, progress and speed go to the notification sink.
//
// The engine owns one HttpSocket: it calls StartDownload, then Wait, then reads succeeded() and
// localPath(). RequestStop may come from any thread; the job sees it within about 150 ms
// (a host lookup in progress or a message box on screen finishes first).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "downloader/SocketClient.h"
#include "platform/Env.h"
#include "platform/Notifier.h"

namespace downloader {

// Every download is saved in this folder (relative to the game root) and nowhere else. A URL or
// a redirect names only the file inside it, and the launcher keeps none of its own files there,
// so a hostile or spoofed server cannot replace the settings file, the package journal, the
// string table or a program.
constexpr char kDownloadFolder[] = "launcher\\download";
// kDownloadFolder + "\" + name.
std::string DownloadLocalPath(const std::string& name);

class HttpSocket {
 public:
  struct Options {
    // Folder that kDownloadFolder is relative to; empty: the current directory (the game root).
    std::string rootDirectory;
    // An attempt fails when the response header stops arriving for this long.
    uint32_t headerTimeoutMs = 12000;
    // The body counts as stalled when no data arrives for this long.
    uint32_t stallTimeoutMs = 6000;
    // An unresolvable host is looked up (and reported) again after this long.
    uint32_t hostRetryMs = 15000;
    // A failed attempt that took less than this waits out the rest before the next mirror, so a
    // refusing server or a redirect loop cannot make the job spin and flood the window. Each
    // further failure in a row doubles the pause, up to maxFailurePauseMs.
    uint32_t minFailedAttemptMs = 1000;
    uint32_t maxFailurePauseMs = 30000;
    // Failed attempts after which the job gives up (0: it tries until it is stopped).
    uint32_t maxFailedAttempts = 0;
    // Redirects followed in a row before the attempt counts as failed (a redirect loop).
    uint32_t maxRedirects = 20;
    // Header lines accepted after a header was taken at 1024 bytes, before the attempt fails.
    size_t maxExtraHeaderBytes = 64 * 1024;
    SocketClient::Options client;
  };

  HttpSocket();
  explicit HttpSocket(const Options& options);
  // Stops a running job and waits for it, then stops the client.
  virtual ~HttpSocket();
  HttpSocket(const HttpSocket&) = delete;
  HttpSocket& operator=(const HttpSocket&) = delete;

  // The sink for every notification (not owned; null drops them). Set before StartDownload.
  void SetNotifyWindow(platform::Notifier* notifier);
  // Starts a job for the comma-separated mirror list and returns at once. allowCache: the
  // requests carry no cache directive. A previous job must have been waited for.
  void StartDownload(const std::string& urlList, bool allowCache);
  // Waits without limit for the job thread. An exception that ended the job (the end-process hook
  // of tests) is rethrown here, on the waiting thread.
  void Wait();
  // The most bytes later jobs accept for their file (-1: no limit). A server that offers more
  // fails the attempt at the header, before a byte of the body is written, so a file whose size
  // is known in advance cannot be made to grow without end. Between jobs only.
  void SetSizeLimit(int64_t maxBytes) { sizeLimit_ = maxBytes; }
  // Failed attempts after which later jobs give up (0: no limit). Between jobs only.
  void SetAttemptLimit(uint32_t maxFailedAttempts) { maxFailedAttempts_ = maxFailedAttempts; }
  // Asks the running job, and every later one, to end. Any thread; never undone.
  void RequestStop() { stopRequested_ = true; }
  bool stopRequested() const { return stopRequested_.load(); }

  // Results of the last job; read after Wait.
  bool succeeded() const { return succeeded_.load(); }
  // DownloadLocalPath of the name of the last attempt, relative to the root directory.
  const std::string& localPath() const { return localPath_; }
  // The URL of the last attempt (after redirects).
  const std::string& urlText() const { return urlText_; }
  // Why the last failed attempt of the last job failed: the URL and the HTTP status or the
  // system's error ("http://host/a.cpk: HTTP 404 Not Found"); empty when none failed.
  const std::string& lastFailure() const { return lastFailure_; }
  // Attempts that failed in the last job.
  uint32_t failedAttempts() const { return failedAttempts_; }

 private:
  enum class Outcome {
    kComplete,  // the file is whole
    kEnd,       // stop, or the local file cannot be written: end without success
    kNext,      // this mirror failed: go on with the next one
    kUnusable,  // this mirror's URL can never be requested
    kRedirect,  // urlText_ was replaced by a redirect target
    kRestart,   // the local file was longer than the server's: it was emptied, try again
  };

  void JobThread();
  void RunJob();
  Outcome Attempt(uint64_t* redirectsInRow);
  Outcome ReceiveBody(int64_t total);
  Outcome Complete(int64_t total);
  bool WaitForFreeSpace(uint64_t needed);
  void PauseAfterFailure(uint64_t attemptStart, uint32_t failuresInRow);
  // Records why this attempt failed and shows it in the log; returns outcome.
  Outcome Failed(Outcome outcome, const std::string& cause);
  // Posts "WriteFail" and ends the job with the local file's error as the cause.
  Outcome WriteFailed();
  std::string FullPath(const std::string& relative) const;

  void PostStatus(const std::string& text);
  void PostLog(const std::string& text);
  void PostProgress(uint32_t message, int64_t value, int64_t total);

  const Options options_;
  std::atomic<platform::Notifier*> notifier_{nullptr};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> succeeded_{false};
  std::thread jobThread_;
  std::exception_ptr jobError_;  // written by the job thread, read after joining it

  // Job thread only while a job runs; the engine reads them after Wait.
  std::string urlText_;
  std::string localPath_;
  bool allowCache_ = false;
  std::unique_ptr<platform::File> file_;
  int64_t resumeOffset_ = 0;
  int64_t totalSize_ = -1;
  uint64_t lastHostFailure_ = 0;
  std::string lastFailure_;
  uint32_t writeError_ = 0;  // the system's error when the local file did not open
  uint32_t failedAttempts_ = 0;
  std::atomic<uint32_t> maxFailedAttempts_{0};
  std::atomic<int64_t> sizeLimit_{-1};
  SocketClient client_;
};

}  // namespace downloader
