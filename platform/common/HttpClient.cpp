/*
 * Holds the process's HTTP client, turns object names into URL paths and routes debug text. Tests
 * can replace the client, and can install a listener that receives debug text instead of the
 * system.
 */
#include "platform/HttpClient.h"

#include <atomic>
#include <mutex>

namespace platform {

HttpClient* DefaultHttpClient();     // defined by the target's implementation
void SystemDebugText(const std::string& text);  // likewise

namespace {
std::atomic<HttpClient*> g_client{nullptr};
std::mutex g_debugMutex;  // guards g_debugListener
std::function<void(const std::string&)> g_debugListener;
}  // namespace

HttpClient* GetHttpClient() {
  // Loaded once, so a swap on another thread cannot turn the tested pointer into null before it is
  // returned.
  HttpClient* c = g_client.load();
  return c ? c : DefaultHttpClient();
}

HttpClient* SetHttpClientForTesting(HttpClient* client) {
  HttpClient* previous = g_client.exchange(client);
  return previous ? previous : DefaultHttpClient();
}

// Leading separators collapse into one slash and other bytes outside the unreserved set are
// escaped singly: "\pkg\a b" becomes "/pkg/a%20b". A percent sign is escaped too, so pass names
// that are not yet encoded.
std::string HttpObjectPath(const std::string& objectName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  size_t start = 0;
  while (start < objectName.size() && (objectName[start] == '\\' || objectName[start] == '/')) ++start;
  for (size_t i = start; i < objectName.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(objectName[i]);
    if (c == '\\' || c == '/') {
      out += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void DebugText(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_debugMutex);
    if (g_debugListener) {
      // Runs with the mutex held, so a listener must not call DebugText or
      // SetDebugListenerForTesting.
      g_debugListener(text);
      return;
    }
  }
  SystemDebugText(text);
}

void SetDebugListenerForTesting(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_debugListener = std::move(listener);
}

}  // namespace platform
