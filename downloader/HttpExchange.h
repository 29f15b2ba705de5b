// The HTTP/1.1 exchange of one download attempt over a SocketClient: taking a URL apart, resolving
// the host, the request text (with a byte range when part of the file is present), collecting the
// response header and reading the status code, total size and redirect target from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "downloader/SocketClient.h"

namespace downloader {

// The request and header buffers hold 2048 bytes with their terminator.
constexpr size_t kRequestBufferSize = 2048;
constexpr size_t kHeaderBufferSize = 2048;
// A header of this many bytes is taken as complete even before its empty line has arrived.
constexpr size_t kHeaderCompleteBytes = 1024;

struct ParsedUrl {
  std::string server;  // host name or dotted address, without the port
  std::string object;  // path with its leading "/" and any query; "/" when the URL has none
  uint16_t port = 80;
};

// Splits "http://server[:port][/object]" (the scheme in any letter case). False for other schemes,
// an empty host, a port outside 1..65535, user information, or control characters anywhere (they
// would end the request line early).
bool ParseUrl(const std::string& url, ParsedUrl* parsed);

// The GET request for object on server, with "Cache-Control: no-cache" unless allowCache and a
// "Range: bytes=N-" line when resumeOffset > 0. Blanks in the object are sent as "%20". Returns
// the text length, or 0 (request untouched) when the text would not fit the 2048-byte buffer with
// its terminator; the text is never cut.
size_t BuildRequest(const std::string& object, const std::string& server, int64_t resumeOffset, bool allowCache,
                    std::string* request);

// The three numbers the job takes from a header; names match in any letter case.
// The code from the three characters after "HTTP/1.x "; -1 when they are not digits.
int StatusCode(const std::string& header);
// The total after the "/" of a "Content-Range: bytes" line, else the Content-Length value, else
// -1. A value without digits (or "*") or a negative one counts as -1.
int64_t TotalSize(const std::string& header);
// Whether the header has a "Content-Range: bytes ..." line (a partial response); *first is the
// FIRST of "bytes FIRST-LAST/TOTAL", or -1 when the line names no first byte ("bytes */TOTAL").
bool ContentRangeStart(const std::string& header, int64_t* first);
// The Location value, in its own letter case (servers may tell "/A" from "/a"); false when the
// header has none or it is empty.
bool RedirectTarget(const std::string& header, std::string* target);
// A redirect target as an absolute URL: targets that start with "/" are taken relative to the
// server and port of the URL that was asked for; anything else is returned as it stands.
std::string ResolveRedirect(const ParsedUrl& current, const std::string& target);

// Looks the server up and starts client->Connect on its first IPv4 address (client Init'ed with
// noDelayOff = 1; when that Init fails, no connection is started and the call still returns true). While the name does not resolve, it tries again once retryMs have passed since
// *lastHostFailure (a tick; 0: never), showing the "BadHostName" box after every failed retry and
// waiting in 100 ms slices in between. False when server is empty or stop becomes set first, and
// (when maxFailedLookups is not 0) once that many boxes have been shown in this call.
bool ResolveAndConnect(SocketClient* client, const std::string& server, uint16_t port,
                       const std::atomic<bool>& stop, uint64_t* lastHostFailure, uint32_t retryMs,
                       uint32_t maxFailedLookups = 0);

enum class HeaderStatus {
  kComplete,   // the header ended with its empty line
  kTaken,      // 1024 bytes or more arrived without the empty line; taken as complete
  kFailed,     // no data for timeoutMs, the connection ended, or stop was set
  kTooLarge,   // a header line did not fit the rest of the 2048-byte buffer
  kMalformed,  // the header ended with a bare line feed, which this client does not parse
};

// Collects the response header from the client's receive queue (one line per chunk) into *header.
// Waits in 120 ms slices on the queue's event; fails when timeoutMs pass without a chunk.
HeaderStatus ReadResponseHeader(SocketClient* client, const std::atomic<bool>& stop, uint32_t timeoutMs,
                                std::string* header);

// After a header taken at 1024 bytes: drops the header lines still to come, up to and including
// the empty line, so they never count as body bytes. False on a time-out, a closed connection,
// stop, or more than maxBytes of further header.
bool SkipRestOfHeader(SocketClient* client, const std::atomic<bool>& stop, uint32_t timeoutMs, size_t maxBytes);

// A string-table text used as a format with one text argument: "%s" (also "%S", "%ls", "%hs")
// takes the argument, "%%" gives "%", and anything else stays as it stands. The table is data,
// so it never reaches printf.
std::string FormatWithText(const std::string& format, const std::string& argument);

}  // namespace downloader
