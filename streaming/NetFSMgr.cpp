#include "streaming/NetFSMgr.h"

#include <cinttypes>
#include <cstring>

#include "platform/Env.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"

namespace streaming {

std::string RangeHeader(uint64_t first, uint64_t last) {
  return platform::StringPrintf("Range:bytes=%" PRIu64 "-%" PRIu64, first, last);
}

NetFSMgr::NetFSMgr() : rate_(0xFFFFFFFFu) {}

NetFSMgr& NetFSMgr::Instance() {
  static NetFSMgr instance;
  return instance;
}

bool NetFSMgr::Init(const std::string& server, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = server;
  port_ = port;
  initialised_ = true;
  idle_.clear();
  return true;
}

void NetFSMgr::Stop() {
  stop_.store(1);
  std::lock_guard<std::mutex> lock(mutex_);
  for (platform::HttpConnection* c : busy_) c->Abort();
}

void NetFSMgr::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_.store(0);
  initialised_ = false;
  server_.clear();
  port_ = 0;
  idle_.clear();
  rate_.Reset();
}

std::unique_ptr<platform::HttpConnection> NetFSMgr::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_) return nullptr;
  std::unique_ptr<platform::HttpConnection> c;
  if (!idle_.empty()) {
    c = std::move(idle_.back());
    idle_.pop_back();
  } else {
    platform::HttpOptions options;
    options.agent = "Quorbe";
    // A read that stops moving is given up soon and tried again on a fresh request: the blocking
    // reader serves a caller that waits for it.
    options.stallTimeoutMs = 5000;
    c = platform::GetHttpClient()->Connect(server_, port_, options);
    if (!c) {
      platform::DebugText("NetFSMgr::Init -- InternetConnect failed");
      return nullptr;
    }
  }
  busy_.insert(c.get());
  if (stop_.load()) c->Abort();
  return c;
}

void NetFSMgr::Give(std::unique_ptr<platform::HttpConnection> connection, bool reusable) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_.erase(connection.get());
  if (reusable && !stop_.load() && idle_.size() < 16) idle_.push_back(std::move(connection));
}

bool NetFSMgr::ReadRange(void* buffer, uint64_t offset, const std::string& objectName, uint32_t size) {
  if (size == 0) return false;
  for (int attempt = 0; attempt < 3 && !stopping(); ++attempt) {
    std::unique_ptr<platform::HttpConnection> connection = Take();
    if (!connection) {
      platform::DebugText("NetFSMgr::Open -- HttpOpenRequest failed");
      // A stop is the caller's own doing: it is not shown as an error.
      if (stopping()) return false;
      const std::string message = platform::StringPrintf("Could not seek table from the CPK %s, seekpos=%" PRIu64,
                                                         objectName.c_str(), offset);
      platform::SetLastError(0);
      ShowErrorPrompt("%s", message.c_str());
      return false;
    }
    const uint32_t got = Read(connection.get(), static_cast<uint8_t*>(buffer), offset, objectName, size);
    // A connection whose read failed is not trusted with the next one.
    Give(std::move(connection), got >= size);
    if (got >= size) return true;
  }
  return false;
}

uint32_t NetFSMgr::Read(platform::HttpConnection* connection, uint8_t* buffer, uint64_t offset,
                        const std::string& objectName, uint32_t size) {
  if (stopping()) return 0;
  uint32_t got = 0;
  // A server that ignores the range answers 200 with the whole object: its body is read from the
  // object's start, so the bytes before the range are passed over.
  uint64_t skip = 0;
  bool headFailed = false;
  auto onHead = [&](int status, int64_t length) {
    if (status != 200 && status != 206) {
      platform::DebugText("NetFSMgr::Read -- HTTP_QUERY_STATUS_CODE failed");
      headFailed = true;
      return false;
    }
    if (status == 200) skip = offset;
    if (length < 0) {
      platform::DebugText("NetFSMgr::Read -- HTTP_QUERY_CONTENT_LENGTH failed");
      headFailed = true;
      return false;
    }
    if (static_cast<uint64_t>(length) < skip + size) {
      platform::DebugText("NetFSMgr::Read -- dwAvailableSize < dwSize");
      headFailed = true;
      return false;
    }
    return true;
  };
  auto onBody = [&](const uint8_t* data, size_t n) {
    if (stopping()) return false;
    if (skip > 0) {
      const size_t passed = skip < n ? static_cast<size_t>(skip) : n;
      skip -= passed;
      data += passed;
      n -= passed;
    }
    const size_t take = n < size - got ? n : size - got;
    if (take > 0) {
      std::memcpy(buffer + got, data, take);
      got += static_cast<uint32_t>(take);
      rate_.Account(static_cast<uint32_t>(take), &stop_);
    }
    // Everything asked for is here: the rest of an over-long body is not read.
    return got < size;
  };
  std::vector<std::string> headers{RangeHeader(offset, offset + size - 1)};
  const platform::HttpOutcome outcome =
      connection->Get(platform::HttpObjectPath(objectName), headers, true, onHead, onBody);
  if (stopping()) return 0;
  if (outcome == platform::HttpOutcome::kFailed) {
    platform::DebugText(got > 0 ? "NetFSMgr::Read -- InternetReadFile failed" : "NetFSMgr::Read -- HttpSendRequest failed");
  }
  if (headFailed) return 0;
  return got;
}

}  // namespace streaming
