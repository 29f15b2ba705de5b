#include "downloader/HttpSocket.h"

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "downloader/HttpExchange.h"
#include "package/FileUtil.h"
#include "package/ItemPath.h"
#include "platform/Notifications.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/var_container.h"

namespace downloader {

namespace {

constexpr int64_t kScaleAbove = 0x7FFFFFFF;  // larger sizes are reported in units of 100 bytes
constexpr uint32_t kProgressIntervalMs = 50;

std::vector<std::string> SplitMirrors(const std::string& list) {
  std::vector<std::string> mirrors;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    size_t b = start, e = comma;
    while (b < e && (list[b] == ' ' || list[b] == '\t' || list[b] == '\r' || list[b] == '\n')) ++b;
    while (e > b && (list[e - 1] == ' ' || list[e - 1] == '\t' || list[e - 1] == '\r' || list[e - 1] == '\n')) --e;
    if (e > b) mirrors.push_back(list.substr(b, e - b));
    start = comma + 1;
  }
  return mirrors;
}

std::string LastSegment(const std::string& object) {
  const size_t slash = object.find_last_of("/\\");
  return slash == std::string::npos ? object : object.substr(slash + 1);
}

// "404 Not Found" from the status line of a response header.
std::string StatusText(const std::string& header) {
  const size_t end = header.find_first_of("\r\n");
  const std::string line = header.substr(0, end);
  const size_t space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

std::string SystemErrorOr(uint32_t code, const std::string& otherwise) {
  if (code == 0) return otherwise;
  std::string text = platform::SystemErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? platform::StringPrintf("system error %u", code) : text;
}

uint32_t Scaled(int64_t value, int64_t total) {
  if (value < 0) value = 0;
  if (total > kScaleAbove) value /= 100;
  return static_cast<uint32_t>(std::min<int64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

HttpSocket::HttpSocket() : HttpSocket(Options()) {}

HttpSocket::HttpSocket(const Options& options)
    : options_(options), maxFailedAttempts_(options.maxFailedAttempts), client_(options.client) {}

HttpSocket::~HttpSocket() {
  RequestStop();
  if (jobThread_.joinable()) jobThread_.join();
  client_.Stop();
}

void HttpSocket::SetNotifyWindow(platform::Notifier* notifier) { notifier_ = notifier; }

void HttpSocket::StartDownload(const std::string& urlList, bool allowCache) {
  if (jobThread_.joinable()) jobThread_.join();
  succeeded_ = false;
  jobError_ = nullptr;
  lastFailure_.clear();
  failedAttempts_ = 0;
  urlText_ = urlList;
  allowCache_ = allowCache;
  jobThread_ = std::thread(&HttpSocket::JobThread, this);
}

void HttpSocket::Wait() {
  if (jobThread_.joinable()) jobThread_.join();
  if (jobError_) {
    std::exception_ptr error = jobError_;
    jobError_ = nullptr;
    std::rethrow_exception(error);
  }
}

void HttpSocket::JobThread() {
  try {
    RunJob();
  } catch (...) {
    // Hand the failure to the thread that waits for the job instead of ending the process here.
    jobError_ = std::current_exception();
    file_.reset();
    client_.Stop();
  }
}

void HttpSocket::RunJob() {
  const std::vector<std::string> mirrors = SplitMirrors(urlText_);
  std::vector<bool> unusable(mirrors.size(), false);
  size_t index = 0;
  if (!mirrors.empty()) urlText_ = mirrors[0];
  uint64_t redirectsInRow = 0;
  uint32_t failuresInRow = 0;
  const uint32_t limit = maxFailedAttempts_.load();
  platform::Env* env = platform::GetEnv();
  if (mirrors.empty()) lastFailure_ = "no download address given";
  while (!mirrors.empty() && !stopRequested_) {
    file_.reset();
    const uint64_t attemptStart = env->TickMs();
    const Outcome outcome = Attempt(&redirectsInRow);
    if (outcome == Outcome::kComplete || outcome == Outcome::kEnd) break;
    client_.Stop();
    if (outcome == Outcome::kRedirect || outcome == Outcome::kRestart) continue;
    ++failedAttempts_;
    if (limit != 0 && failedAttempts_ >= limit) break;
    if (outcome == Outcome::kUnusable) {
      unusable[index] = true;
      if (std::find(unusable.begin(), unusable.end(), false) == unusable.end()) break;
    }
    file_.reset();
    PauseAfterFailure(attemptStart, ++failuresInRow);
    do {
      index = (index + 1) % mirrors.size();
    } while (unusable[index]);
    urlText_ = mirrors[index];
    redirectsInRow = 0;
  }
  file_.reset();
  client_.Stop();
}

HttpSocket::Outcome HttpSocket::Attempt(uint64_t* redirectsInRow) {
  platform::Env* env = platform::GetEnv();
  // A URL of the mirror list that cannot be used is given up; a bad redirect target only fails
  // this attempt.
  const Outcome cannotUse = *redirectsInRow == 0 ? Outcome::kUnusable : Outcome::kNext;

  ParsedUrl url;
  if (!ParseUrl(urlText_, &url)) {
    PostStatus(TableText("ConnectFail"));
    return Failed(cannotUse, "not an http:// address");
  }
  const std::string name = LastSegment(url.object);
  localPath_ = DownloadLocalPath(name);
  resumeOffset_ = 0;
  totalSize_ = -1;
  // The name comes from the server (a URL in a downloaded document, or a redirect): only a name
  // that means exactly itself is used, and only inside the download folder, so no server can
  // name one of the launcher's own files. Any other name fails at the header with "WriteFail".
  if (engine::IsSafeFileName(name, nullptr) && platform::MakeDirectories(FullPath(kDownloadFolder))) {
    file_ = env->OpenFile(FullPath(localPath_), platform::kWrite, platform::kShareRead,
                          platform::Disposition::kOpenAlways, platform::kFlagSequential);
    uint64_t size = 0;
    if (file_ && file_->Size(&size)) resumeOffset_ = static_cast<int64_t>(size);
    else file_.reset();
    const int64_t limit = sizeLimit_.load();
    if (file_ && limit >= 0 && resumeOffset_ > limit) {
      // More than the file may hold is no part of it: start from the beginning.
      resumeOffset_ = 0;
      if (!file_->Seek(0) || !file_->SetEnd()) file_.reset();
    }
    if (!file_) writeError_ = platform::LastError();
  } else {
    writeError_ = 0;
  }

  std::string request;
  if (BuildRequest(platform::Utf8ToAnsi(url.object), platform::Utf8ToAnsi(url.server), resumeOffset_, allowCache_,
                   &request) == 0) {
    return Failed(cannotUse, "the address is too long for a request");
  }
  PostLog(request);
  PostStatus(TableText("TryConnect"));
  // With a limit on attempts, a name that does not resolve counts as one failed attempt;
  // without one it is looked up again until it resolves or the job is stopped.
  if (!ResolveAndConnect(&client_, platform::Utf8ToAnsi(url.server), url.port, stopRequested_, &lastHostFailure_,
                         options_.hostRetryMs, maxFailedAttempts_.load() != 0 ? 1 : 0)) {
    if (stopRequested_) return Outcome::kEnd;
    return Failed(Outcome::kNext, "cannot find the server " + url.server);
  }
  while (!client_.connected()) {
    if (stopRequested_) return Outcome::kEnd;
    if (!client_.connecting()) {
      if (client_.connected()) break;  // connected just as the connect thread ended
      PostStatus(TableText("ConnectFail"));
      return Failed(Outcome::kNext,
                    "cannot connect to " + url.server + ": " + SystemErrorOr(client_.connectError(), "no answer"));
    }
    env->SleepMs(10);
  }

  client_.Send(request.data(), request.size());
  std::string header;
  const HeaderStatus headerStatus = ReadResponseHeader(&client_, stopRequested_, options_.headerTimeoutMs, &header);
  if (headerStatus != HeaderStatus::kComplete && headerStatus != HeaderStatus::kTaken) {
    if (stopRequested_) return Outcome::kEnd;
    return Failed(Outcome::kNext, headerStatus == HeaderStatus::kFailed
                                      ? "no response (the connection closed or went silent)"
                                      : "the response header cannot be read");
  }
  PostLog(header);

  const int status = StatusCode(header);
  const int64_t total = TotalSize(header);
  totalSize_ = total;
  std::string target;
  if (status >= 300 && status <= 398 && RedirectTarget(header, &target)) {
    if (++*redirectsInRow > options_.maxRedirects) {
      return Failed(Outcome::kNext, platform::StringPrintf("more than %u redirects in a row", options_.maxRedirects));
    }
    urlText_ = ResolveRedirect(url, platform::AnsiToUtf8(target));
    return Outcome::kRedirect;
  }
  if (status < 0) return Failed(Outcome::kNext, "the answer is not HTTP");
  if (status >= 400) {
    // 416: the range starts at or past the end of the server's file. Only an equal length is a
    // complete file; a longer local file is something else and is fetched again.
    if (status != 416) return Failed(Outcome::kNext, "HTTP " + StatusText(header));
    if (total < 0 || total == resumeOffset_) return Complete(total);
    if (total > resumeOffset_) return Failed(Outcome::kNext, "HTTP " + StatusText(header));
    if (!file_ || !file_->Seek(0) || !file_->SetEnd()) {
      return WriteFailed();
    }
    return Outcome::kRestart;
  }
  if (total < 0) return Failed(Outcome::kNext, "HTTP " + StatusText(header) + " without a size");
  const int64_t limit = sizeLimit_.load();
  if (limit >= 0 && total > limit) {
    return Failed(Outcome::kNext, platform::StringPrintf("the server offers %" PRId64 " bytes where at most %" PRId64
                                                         " are expected", total, limit));
  }
  if (total == resumeOffset_) return Complete(total);

  // Where the body starts in the file: a partial response must start exactly at the requested
  // offset; a full response (a server that ignores ranges, or a local file longer than the
  // server's) carries the whole file, which then replaces the local one.
  int64_t bodyStart = 0;
  int64_t rangeFirst = -1;
  if (ContentRangeStart(header, &rangeFirst)) {
    if (rangeFirst != resumeOffset_ || rangeFirst > total) {
      return Failed(Outcome::kNext, platform::StringPrintf("the server sent bytes from %" PRId64 " where %" PRId64
                                                           " were asked for", rangeFirst, resumeOffset_));
    }
    bodyStart = rangeFirst;
  }

  if (!file_) {
    return WriteFailed();
  }
  if (!WaitForFreeSpace(static_cast<uint64_t>(total - bodyStart) + 4096)) return Outcome::kEnd;
  PostStatus(FormatWithText(TableText("Downloading"), platform::DisplayPath(localPath_)));
  PostProgress(engine::kWmLauncherProgressRange, total, total);

  if (!file_->Seek(static_cast<uint64_t>(bodyStart)) || (bodyStart < resumeOffset_ && !file_->SetEnd())) {
    return WriteFailed();
  }
  resumeOffset_ = bodyStart;
  if (headerStatus == HeaderStatus::kTaken &&
      !SkipRestOfHeader(&client_, stopRequested_, options_.headerTimeoutMs, options_.maxExtraHeaderBytes)) {
    if (stopRequested_) return Outcome::kEnd;
    return Failed(Outcome::kNext, "the response header is too long");
  }
  client_.SetRemaining(total - resumeOffset_);
  return ReceiveBody(total);
}

HttpSocket::Outcome HttpSocket::ReceiveBody(int64_t total) {
  platform::Env* env = platform::GetEnv();
  uint64_t lastChunk = env->TickMs();
  uint64_t lastPost = lastChunk;
  while (resumeOffset_ < total) {
    const uint64_t now = env->TickMs();
    if (now - lastPost > kProgressIntervalMs) {
      platform::Notifier* n = notifier_.load();
      if (n) {
        const int64_t leftKiB = (total - resumeOffset_) / 1024;
        n->Post(engine::kWmLauncherSpeed, client_.bytesInLastSecond(),
                static_cast<int32_t>(std::min<int64_t>(leftKiB, std::numeric_limits<int32_t>::max())));
      }
      PostProgress(engine::kWmLauncherProgressPos, resumeOffset_, total);
      lastPost = now;
    }
    // Tested on every round: at full speed a chunk is always waiting.
    if (stopRequested_) return Outcome::kEnd;
    ByteChunk chunk;
    if (client_.PopReceived(&chunk)) {
      if (!WriteWithSpaceRetry(file_.get(), chunk.data.get(), chunk.length, resumeOffset_)) {
        return WriteFailed();
      }
      resumeOffset_ += static_cast<int64_t>(chunk.length);
      lastChunk = env->TickMs();
      continue;
    }
    if (!client_.connected() || now - lastChunk > options_.stallTimeoutMs) {
      PostStatus(TableText("AbnormalDisconnect"));
      const bool stalled = client_.connected();
      client_.Stop();
      file_.reset();
      return Failed(Outcome::kNext, platform::StringPrintf("%s after %" PRId64 " of %" PRId64 " bytes",
                                                           stalled ? "no data for too long" : "connection lost",
                                                           resumeOffset_, total));
    }
    client_.WaitReceived(120);
  }
  return Complete(total);
}

HttpSocket::Outcome HttpSocket::Complete(int64_t total) {
  // A 416 without a size tells nothing more than that the local bytes are all there is.
  const int64_t size = total >= 0 ? total : resumeOffset_;
  PostProgress(engine::kWmLauncherProgressPos, size, size);
  PostLog("download ok\r\n");
  succeeded_ = true;
  return Outcome::kComplete;
}

bool HttpSocket::WaitForFreeSpace(uint64_t needed) {
  platform::Env* env = platform::GetEnv();
  for (;;) {
    uint64_t free = 0;
    // When the system cannot tell, go on: a write that then fails waits for space itself.
    if (!env->FreeDiskSpace(options_.rootDirectory, &free) || free >= needed) return true;
    platform::Prompt box;
    box.text = platform::StringPrintf("%s %" PRIu64 "bytes, %s", TableText("NotEnoughSpace").c_str(), needed,
                                      TableText("PleaseFreeSpace").c_str());
    box.caption = TableText("Warning");
    box.buttons = platform::Buttons::kRetryCancel;
    if (platform::GetPrompter()->Ask(box) != platform::Answer::kRetry) platform::EndProcessNow(0);
  }
}

void HttpSocket::PauseAfterFailure(uint64_t attemptStart, uint32_t failuresInRow) {
  // The first failure waits out the rest of the minimum; each further one in a row waits twice as
  // long, up to the cap, counted from the end of the attempt.
  platform::Env* env = platform::GetEnv();
  uint64_t pause = options_.minFailedAttemptMs;
  for (uint32_t i = 1; i < failuresInRow && pause < options_.maxFailurePauseMs; ++i) pause *= 2;
  pause = std::min<uint64_t>(pause, std::max(options_.maxFailurePauseMs, options_.minFailedAttemptMs));
  const uint64_t from = failuresInRow <= 1 ? attemptStart : env->TickMs();
  for (;;) {
    const uint64_t spent = env->TickMs() - from;
    if (spent >= pause || stopRequested_) return;
    env->SleepMs(static_cast<uint32_t>(std::min<uint64_t>(100, pause - spent)));
  }
}

HttpSocket::Outcome HttpSocket::WriteFailed() {
  if (file_) writeError_ = platform::LastError();
  PostStatus(TableText("WriteFail"));
  const std::string name = LastSegment(localPath_);
  if (!engine::IsSafeFileName(name, nullptr)) {
    return Failed(Outcome::kEnd, "\"" + name + "\" cannot be the name of a downloaded file");
  }
  return Failed(Outcome::kEnd, "cannot write " + platform::DisplayPath(FullPath(localPath_)) + ": " +
                                   SystemErrorOr(writeError_, "write failed"));
}

HttpSocket::Outcome HttpSocket::Failed(Outcome outcome, const std::string& cause) {
  lastFailure_ = urlText_ + ": " + cause;
  // lparam 1 marks the line as the reason for a failed attempt, which a console shows even when
  // it hides the rest of the exchange.
  if (platform::Notifier* n = notifier_.load()) n->PostText(engine::kWmLauncherLog, lastFailure_ + "\r\n", 1);
  return outcome;
}

std::string DownloadLocalPath(const std::string& name) { return std::string(kDownloadFolder) + "\\" + name; }

std::string HttpSocket::FullPath(const std::string& relative) const {
  return options_.rootDirectory.empty() ? relative : platform::JoinPath(options_.rootDirectory, relative);
}

void HttpSocket::PostStatus(const std::string& text) {
  if (platform::Notifier* n = notifier_.load()) n->PostText(engine::kWmLauncherStatus, text, 0);
}

void HttpSocket::PostLog(const std::string& text) {
  if (platform::Notifier* n = notifier_.load()) n->PostText(engine::kWmLauncherLog, text, 0);
}

void HttpSocket::PostProgress(uint32_t message, int64_t value, int64_t total) {
  if (platform::Notifier* n = notifier_.load()) n->Post(message, Scaled(value, total), 0);
}

}  // namespace downloader
