// The native HTTP client on libcurl. Each connection drives one easy handle through a multi
// handle of its own, so that the wait for the network is a poll of at most 100 ms that sees Abort
// (which also wakes the poll at once) and the stall time-out, and so that the connection stays in
// the multi handle's cache for the next GET.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/Env.h"
#include "platform/HttpClient.h"

namespace platform {

namespace {

class CurlConnection : public HttpConnection {
 public:
  CurlConnection(const std::string& host, uint16_t port, const HttpOptions& options)
      : base_("http://" + host + ":" + std::to_string(port)), options_(options) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
  }
  ~CurlConnection() override {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  bool usable() const { return multi_ && easy_; }

  HttpOutcome Get(const std::string& path, const std::vector<std::string>& headers, bool http10,
                  const HttpHeadFn& onHead, const HttpBodyFn& onBody) override {
    if (aborted_.load()) return HttpOutcome::kAborted;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    // No "Expect:" or "Accept:" beyond what the caller gives.
    list = curl_slist_append(list, "Accept:");
    State state{this, &onHead, &onBody};
    const std::string url = base_ + path;
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // A "#" is part of some targets as they are sent (the installation report's code), not the
    // start of a fragment: the target then goes out exactly as given.
    if (path.find('#') != std::string::npos) curl_easy_setopt(easy_, CURLOPT_REQUEST_TARGET, path.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, options_.agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlConnection::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);

    HttpOutcome outcome = HttpOutcome::kFailed;
    if (curl_multi_add_handle(multi_, easy_) == CURLM_OK) {
      outcome = Run(&state);
      curl_multi_remove_handle(multi_, easy_);
    }
    curl_slist_free_all(list);
    return outcome;
  }

  void Abort() override {
    aborted_.store(true);
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (multi_) curl_multi_wakeup(multi_);
  }

 private:
  struct State {
    CurlConnection* self;
    const HttpHeadFn* onHead;
    const HttpBodyFn* onBody;
    bool headSeen = false;
    bool declined = false;
    uint64_t lastByteTick = 0;
  };

  bool DeliverHead(State* s) {
    s->headSeen = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (*s->onHead && !(*s->onHead)(static_cast<int>(status), static_cast<int64_t>(length))) {
      s->declined = true;
      return false;
    }
    return true;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    State* s = static_cast<State*>(user);
    const size_t n = size * count;
    if (s->self->aborted_.load()) return 0;
    s->lastByteTick = GetEnv()->TickMs();
    if (!s->headSeen && !s->self->DeliverHead(s)) return 0;
    if (n > 0 && *s->onBody && !(*s->onBody)(reinterpret_cast<const uint8_t*>(data), n)) {
      s->declined = true;
      return 0;
    }
    return n;
  }

  HttpOutcome Run(State* s) {
    s->lastByteTick = GetEnv()->TickMs();
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return HttpOutcome::kFailed;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        const CURLcode code = m->data.result;
        if (aborted_.load()) return HttpOutcome::kAborted;
        if (s->declined) return HttpOutcome::kDeclined;
        if (code != CURLE_OK) {
          DebugText(std::string("http: ") + curl_easy_strerror(code));
          return HttpOutcome::kFailed;
        }
        if (!s->headSeen && !DeliverHead(s)) return HttpOutcome::kDeclined;
        return HttpOutcome::kOk;
      }
      if (aborted_.load()) return HttpOutcome::kAborted;
      if (running == 0) return s->declined ? HttpOutcome::kDeclined : HttpOutcome::kFailed;
      const uint64_t now = GetEnv()->TickMs();
      if (now - s->lastByteTick >= options_.stallTimeoutMs) {
        DebugText("http: transfer stalled");
        return HttpOutcome::kFailed;
      }
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  const std::string base_;
  const HttpOptions options_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::atomic<bool> aborted_{false};
  std::mutex wakeMutex_;  // serialises wake-ups with each other
};

class CurlClient : public HttpClient {
 public:
  CurlClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::unique_ptr<HttpConnection> Connect(const std::string& host, uint16_t port, const HttpOptions& options) override {
    auto c = std::make_unique<CurlConnection>(host, port, options);
    if (!c->usable()) return nullptr;
    return c;
  }
  // A machine without any network would fail every request at once; a server that is away is
  // told apart by the requests themselves, so natively the machine counts as online.
  bool IsOnline() override { return true; }
};

}  // namespace

HttpClient* DefaultHttpClient() {
  static CurlClient client;
  return &client;
}

void SystemDebugText(const std::string& text) {
  static const bool enabled = std::getenv("LAUNCHER_DEBUG") != nullptr;
  if (enabled) std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace platform
