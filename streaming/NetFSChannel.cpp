#include "streaming/NetFSChannel.h"

#include <cstring>

#include "platform/StreamingHooks.h"
#include "platform/Text.h"
#include "streaming/NetFSMgr.h"

namespace streaming {

namespace {
std::atomic<uint32_t> g_streamingStop{0};
std::atomic<int> g_agentCounter{0};
std::atomic<int> g_rootAgent{-1};
constexpr uint32_t kRatePiece = 1024;

RateWindow& Window() {
  static RateWindow window(engine::kDefaultStreamingRateLimit, [] { return engine::StreamingRateLimit(); });
  return window;
}

// The fixed request headers of the background reads, as a browser of the game's time sent them.
const char kAgentHeader[] =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.0; Trident/4.0; Mozilla/4.0 (compatible; MSIE "
    "6.0; Windows NT 5.1; SV1) ; SLCC1; .NET CLR 2.0.50727; Media Center PC 5.0; InfoPath.2; .NET CLR 3.5.21022; "
    ".NET CLR 3.5.30729; .NET CLR 3.0.30729)";
}  // namespace

NetFSChannel::NetFSChannel() = default;
NetFSChannel::~NetFSChannel() { Close(); }

void NetFSChannel::OpenRoot() {
  Window();
  g_rootAgent.store(g_agentCounter.fetch_add(1));
}

bool NetFSChannel::Connect(const std::string& server, uint16_t port) {
  lastStatus_.store(-1);
  platform::HttpOptions options;
  const int agent = g_rootAgent.load();
  options.agent = platform::StringPrintf("Launcher%d", agent < 0 ? 0 : agent);
  options.connectTimeoutMs = 500 * 3;  // 500 ms, two retries
  auto c = platform::GetHttpClient()->Connect(server, port, options);
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = std::move(c);
  if (connection_ && StreamingStopped()) connection_->Abort();
  return connection_ != nullptr;
}

NetFSChannel::Result NetFSChannel::ReadRange(const std::string& objectName, uint64_t offset, uint32_t length,
                                             void* buffer, uint32_t capacity, uint32_t* got,
                                             const ArrivalFn& onArrival) {
  *got = 0;
  if (StreamingStopped()) return Result::kStopped;
  platform::HttpConnection* connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_.get();
  }
  if (!connection || length == 0) return Result::kOpenFailed;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  bool headOk = false;
  bool overflow = false;
  bool refused = false;  // the caller's check of the arrived bytes failed
  uint64_t skip = 0;
  bool whole = false;  // a 200: the body is the whole object
  auto onHead = [&](int status, int64_t contentLength) {
    lastStatus_.store(status);
    if (status != 200 && status != 206) return false;
    // A server that ignores the range sends the whole object from its start.
    if (status == 200) {
      skip = offset;
      whole = true;
    }
    headOk = true;
    return true;
  };
  auto onBody = [&](const uint8_t* data, size_t n) {
    if (StreamingStopped()) return false;
    if (skip > 0) {
      const size_t passed = skip < n ? static_cast<size_t>(skip) : n;
      skip -= passed;
      data += passed;
      n -= passed;
      if (n == 0) return true;
    }
    // From a whole object only the range is taken; the bytes behind it are not read.
    if (whole && n > length - *got) n = length - *got;
    if (n > capacity - *got) {
      overflow = true;
      return false;
    }
    std::memcpy(out + *got, data, n);
    *got += static_cast<uint32_t>(n);
    // The client hands over blocks of many KiB at once: they pass the window in small pieces, so
    // that eight workers together overshoot a window by a few KiB rather than by eight blocks.
    Window().AccountPieces(static_cast<uint32_t>(n), kRatePiece, &g_streamingStop);
    if (onArrival && !onArrival(*got)) {
      refused = true;
      return false;
    }
    return !(whole && *got == length);
  };
  std::vector<std::string> headers{"Accept: */*", kAgentHeader, RangeHeader(offset, offset + length - 1)};
  const platform::HttpOutcome outcome =
      connection->Get(platform::HttpObjectPath(objectName), headers, false, onHead, onBody);
  if (StreamingStopped() || outcome == platform::HttpOutcome::kAborted) return Result::kStopped;
  if (!headOk) return Result::kOpenFailed;
  if (overflow || refused) return Result::kBodyFailed;
  const bool complete = outcome == platform::HttpOutcome::kOk ||
                        (outcome == platform::HttpOutcome::kDeclined && whole && *got == length);
  if (!complete || *got != length) return Result::kBodyFailed;
  return Result::kOk;
}

void NetFSChannel::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_) connection_->Abort();
}

void NetFSChannel::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_.reset();
}

void NetFSChannel::SetStreamingStop() { g_streamingStop.store(1); }
bool NetFSChannel::StreamingStopped() { return g_streamingStop.load() != 0; }
const std::atomic<uint32_t>* NetFSChannel::StreamingStopFlag() { return &g_streamingStop; }
RateWindow& NetFSChannel::StreamingRate() { return Window(); }
uint32_t NetFSChannel::StreamingSpeed() { return Window().Speed(); }

void NetFSChannel::ResetForTesting() {
  g_streamingStop.store(0);
  Window().Reset();
}

}  // namespace streaming
