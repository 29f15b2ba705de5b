/*
 * Carries one request from URL text to parsed answer. ParseUrl yields the server and port for
 * ResolveAndConnect and the object for BuildRequest. ReadResponseHeader then gathers received
 * chunks into one string, which the status, size, range and redirect readers each search afresh.
 * After kTaken, SkipRestOfHeader has to run before body chunks are read from the same queue.
 * Nothing is kept between calls here: the tick of the last failed lookup and the stop flag belong
 * to the caller.
 */
#include "downloader/HttpExchange.h"

#include <limits>

#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "text/var_container.h"

namespace downloader {

namespace {

bool IsControl(char c) {
  // Where char is signed, bytes above 0x7F are negative and would pass for control characters
  // without this cast.
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Finds a header field by name (lower case, without the colon) at the start of a line of the
// lower-cased header, and returns the position of its value (after the colon and any blanks) and
// the end of its line. The status line is never taken for a field.
bool FindField(const std::string& lower, const char* name, size_t* valueStart, size_t* lineEnd) {
  // The name has to follow a line feed, so callers put one in front of the header; a field on the
  // very first line is then found too.
  const std::string needle = std::string("\n") + name;
  size_t pos = 0;
  while ((pos = lower.find(needle, pos)) != std::string::npos) {
    size_t p = pos + needle.size();
    while (p < lower.size() && IsBlank(lower[p])) ++p;
    // Without the colon this is a longer name: a search for "location" that meets "location-id: 5"
    // stops at the dash and goes on behind it.
    if (p < lower.size() && lower[p] == ':') {
      ++p;
      while (p < lower.size() && IsBlank(lower[p])) ++p;
      size_t end = lower.find("\r\n", p);
      if (end == std::string::npos) end = lower.find('\n', p);
      if (end == std::string::npos) end = lower.size();
      *valueStart = p;
      *lineEnd = end;
      return true;
    }
    pos += needle.size();
  }
  return false;
}

// A non-negative decimal number after leading blanks; -1 without digits or when it overflows.
int64_t ParseCount(const std::string& text, size_t begin, size_t end, size_t* after = nullptr) {
  size_t p = begin;
  while (p < end && IsBlank(text[p])) ++p;
  const size_t digits = p;
  int64_t value = 0;
  while (p < end && text[p] >= '0' && text[p] <= '9') {
    const int d = text[p] - '0';
    // Tested before multiplying, because signed overflow is undefined. With value
    // 922337203685477580 a digit 7 still fits and gives the int64_t maximum, while an 8 lowers the
    // bound to 922337203685477579 and returns -1. *after is not written in that case.
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return -1;
    value = value * 10 + d;
    ++p;
  }
  if (after) *after = p;
  return p == digits ? -1 : value;
}

// The range part of a Content-Range line ("bytes FIRST-LAST/TOTAL"): position after "bytes".
bool FindContentRange(const std::string& lower, size_t* rangeStart, size_t* lineEnd) {
  size_t value = 0;
  if (!FindField(lower, "content-range", &value, lineEnd)) return false;
  // value is at most the text's length, so compare cannot throw; a shorter rest simply compares
  // unequal.
  if (lower.compare(value, 5, "bytes") != 0) return false;
  *rangeStart = value + 5;
  return true;
}

}  // namespace

bool ParseUrl(const std::string& url, ParsedUrl* parsed) {
  static const char kScheme[] = "http://";
  const size_t schemeLength = sizeof kScheme - 1;
  if (url.size() <= schemeLength || platform::AsciiLower(url.substr(0, schemeLength)) != kScheme) return false;
  for (char c : url) {
    if (IsControl(c)) return false;
  }
  size_t authorityEnd = url.find_first_of("/?#", schemeLength);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  const std::string authority = url.substr(schemeLength, authorityEnd - schemeLength);
  if (authority.empty() || authority.find_first_of("@ \\") != std::string::npos) return false;

  ParsedUrl result;
  const size_t colon = authority.rfind(':');
  // Without a colon, colon is npos and substr takes the whole authority, leaving the port at its
  // default of 80.
  result.server = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    // Five digits keep value at 99999 or less, so it cannot overflow before the range test.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    result.port = static_cast<uint16_t>(value);
  }
  if (result.server.empty()) return false;

  std::string object = url.substr(authorityEnd);
  // The fragment belongs to the reader of the page, never to the request.
  const size_t hash = object.find('#');
  if (hash != std::string::npos) object.resize(hash);
  if (object.empty() || object[0] != '/') object.insert(0, "/");
  result.object = object;
  *parsed = result;
  return true;
}

size_t BuildRequest(const std::string& object, const std::string& server, int64_t resumeOffset, bool allowCache,
                    std::string* request) {
  std::string target;
  target.reserve(object.size());
  for (char c : object) {
    // Only blanks are replaced. A percent sign passes unchanged, so an object that already
    // contains "%20" is not escaped twice.
    if (c == ' ') target += "%20";
    else target += c;
  }
  std::string text = "GET " + target + " HTTP/1.1\r\n";
  text += "Host:" + server + "\r\n";
  text += "Accept:*/*\r\n";
  text += "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
  text += "Connection:Keep-Alive\r\n";
  if (!allowCache) text += "Cache-Control: no-cache\r\n";
  if (resumeOffset > 0) text += "Range: bytes=" + std::to_string(resumeOffset) + "-\r\n";
  text += "\r\n";
  // The longest text that passes has 2047 characters, which leaves one byte for the terminator.
  if (text.size() >= kRequestBufferSize) return 0;
  *request = text;
  return text.size();
}

int StatusCode(const std::string& header) {
  if (header.size() < 12) return -1;
  int code = 0;
  // "HTTP/1.1 " fills positions 0 to 8, so "HTTP/1.1 206 Partial Content" is read as 206 from
  // positions 9 to 11.
  for (size_t i = 9; i < 12; ++i) {
    const char c = header[i];
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

int64_t TotalSize(const std::string& header) {
  const std::string lower = "\n" + platform::AsciiLower(header);
  size_t range = 0, end = 0;
  // Content-Range goes first because Content-Length counts just the part being sent: "bytes
  // 500-999/1000" with a length of 500 gives 1000. Once such a line is found, an unusable total
  // gives -1 and the length is not consulted.
  if (FindContentRange(lower, &range, &end)) {
    const size_t slash = lower.find('/', range);
    // The search runs over the whole header, so a slash at or beyond the line's end belongs to
    // another field.
    if (slash == std::string::npos || slash >= end) return -1;
    return ParseCount(lower, slash + 1, end);
  }
  size_t value = 0;
  if (FindField(lower, "content-length", &value, &end)) return ParseCount(lower, value, end);
  return -1;
}

bool ContentRangeStart(const std::string& header, int64_t* first) {
  const std::string lower = "\n" + platform::AsciiLower(header);
  size_t range = 0, end = 0;
  *first = -1;
  if (!FindContentRange(lower, &range, &end)) return false;
  size_t after = 0;
  const int64_t value = ParseCount(lower, range, end, &after);
  // For "bytes 500-999/1000" ParseCount returns 500 and leaves after on the dash. A number without
  // a dash behind it leaves *first at -1, yet the result is still true because the line exists.
  if (value >= 0 && after < end && lower[after] == '-') *first = value;
  return true;
}

bool RedirectTarget(const std::string& header, std::string* target) {
  // Lower-casing keeps every position, so the value is cut from the header as received.
  const std::string original = "\n" + header;
  const std::string lower = platform::AsciiLower(original);
  size_t value = 0, end = 0;
  if (!FindField(lower, "location", &value, &end)) return false;
  while (end > value && IsBlank(original[end - 1])) --end;
  if (end == value) return false;
  *target = original.substr(value, end - value);
  return true;
}

std::string ResolveRedirect(const ParsedUrl& current, const std::string& target) {
  // A target that starts with "//" names its own host, so it must not be joined to the current
  // server.
  if (target.empty() || target[0] != '/' || (target.size() > 1 && target[1] == '/')) return target;
  std::string url = "http://" + current.server;
  if (current.port != 80) url += ":" + std::to_string(current.port);
  return url + target;
}

bool ResolveAndConnect(SocketClient* client, const std::string& server, uint16_t port,
                       const std::atomic<bool>& stop, uint64_t* lastHostFailure, uint32_t retryMs,
                       uint32_t maxFailedLookups) {
  if (server.empty()) return false;
  uint32_t failedLookups = 0;
  platform::Network* network = platform::GetNetwork();
  platform::Env* env = platform::GetEnv();
  uint32_t address = 0;
  // This first lookup is silent: a failure shows no box, is not counted and leaves
  // *lastHostFailure alone. If that is 0, the loop retries at once; if an earlier call failed 2000
  // ms ago and retryMs is 5000, about 3000 ms pass first.
  if (!network->LookupHost(server, &address)) {
    for (;;) {
      if (stop.load()) return false;
      const uint64_t now = env->TickMs();
      if (*lastHostFailure == 0 || now - *lastHostFailure >= retryMs) {
        if (network->LookupHost(server, &address)) break;
        platform::Prompt box;
        box.text = FormatWithText(TableText("BadHostName"), server);
        box.caption = TableText("Error");
        box.buttons = platform::Buttons::kOk;
        // The failure tick is taken after Ask returns, so retryMs run from then and not from the
        // failed lookup.
        platform::GetPrompter()->Ask(box);
        *lastHostFailure = env->TickMs();
        // 0 means that no lookup has failed yet, so a real tick of 0 is stored as 1.
        if (*lastHostFailure == 0) *lastHostFailure = 1;
        if (maxFailedLookups != 0 && ++failedLookups >= maxFailedLookups) return false;
      }
      // Short slices let a set stop flag be noticed soon, even when retryMs is long.
      env->SleepMs(100);
    }
  }
  // Connect starts from a fresh Init of its own; a client that cannot even be set up has already
  // shown its error once, and the caller sees no connection attempt under way.
  if (client->Init(true)) client->Connect(platform::FormatIpv4(address), port);
  return true;
}

HeaderStatus ReadResponseHeader(SocketClient* client, const std::atomic<bool>& stop, uint32_t timeoutMs,
                                std::string* header) {
  platform::Env* env = platform::GetEnv();
  header->clear();
  uint64_t lastData = env->TickMs();
  for (;;) {
    ByteChunk chunk;
    // Chunks that arrived before the peer closed are still the header: take them first.
    if (client->PopReceived(&chunk)) {
      lastData = env->TickMs();
      // Tested before appending, so *header never exceeds 2047 bytes.
      if (header->size() + chunk.length > kHeaderBufferSize - 1) return HeaderStatus::kTooLarge;
      header->append(chunk.data.get(), chunk.length);
      const size_t n = header->size();
      // This test precedes the one for an empty line, since a normal header also ends with a
      // "\r\n" chunk. That chunk reaches the next test only if the line before it lacked "\r\n",
      // as in "X: 1\n" followed by "\r\n".
      if (n >= 4 && header->compare(n - 4, 4, "\r\n\r\n") == 0) return HeaderStatus::kComplete;
      const bool emptyLine = (chunk.length == 1 && chunk.data[0] == '\n') ||
                             (chunk.length == 2 && chunk.data[0] == '\r' && chunk.data[1] == '\n');
      if (emptyLine) return HeaderStatus::kMalformed;
      // Lines that arrive later stay in the queue for SkipRestOfHeader.
      if (n >= kHeaderCompleteBytes) return HeaderStatus::kTaken;
      continue;
    }
    if (!client->connected()) return HeaderStatus::kFailed;
    // The time counts from the last chunk, not from the call, so a slow header may take longer
    // than timeoutMs in total.
    if (env->TickMs() - lastData > timeoutMs) return HeaderStatus::kFailed;
    client->WaitReceived(120);
    if (stop.load()) return HeaderStatus::kFailed;
  }
}

bool SkipRestOfHeader(SocketClient* client, const std::atomic<bool>& stop, uint32_t timeoutMs, size_t maxBytes) {
  platform::Env* env = platform::GetEnv();
  uint64_t lastData = env->TickMs();
  size_t skipped = 0;
  for (;;) {
    ByteChunk chunk;
    if (client->PopReceived(&chunk)) {
      lastData = env->TickMs();
      skipped += chunk.length;
      // Tested before the limit, so the closing line may exceed it: with maxBytes 100, lines of 60
      // and 39 bytes and then "\r\n" make 101 and still succeed.
      if ((chunk.length == 1 && chunk.data[0] == '\n') ||
          (chunk.length == 2 && chunk.data[0] == '\r' && chunk.data[1] == '\n'))
        return true;
      if (skipped > maxBytes) return false;
      continue;
    }
    if (!client->connected()) return false;
    if (env->TickMs() - lastData > timeoutMs) return false;
    client->WaitReceived(120);
    if (stop.load()) return false;
  }
}

std::string FormatWithText(const std::string& format, const std::string& argument) {
  std::string out;
  out.reserve(format.size() + argument.size());
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (format[j] == 'l' || format[j] == 'h') ++j;
    // A text ending in "%l" puts j at its end, hence the bounds test.
    if (j < format.size() && (format[j] == 's' || format[j] == 'S')) {
      // The argument goes straight to the output and is not scanned, so a "%s" inside it stays
      // literal. Every placeholder takes this same argument: "%ls: 100%%" with "host" gives "host:
      // 100%".
      out += argument;
      i = j;
      continue;
    }
    // Just the percent sign is copied here; the next passes copy what follows, so "%d" comes out
    // unchanged.
    out += c;
  }
  return out;
}

}  // namespace downloader
