/*
 * Runs a small HTTP server on the loopback address that can answer badly on purpose. One thread
 * accepts connections and starts a worker for each; the worker reads a single request, records it,
 * and runs the handler registered for its path, which replies through an HttpConnection.
 * ServeBytes is the ready-made handler for files and applies the faults set in a FileFault. The
 * lists of routes, requests and workers share mutex_, while stop_ is polled in the waiting loops
 * so that Stop can join the threads soon.
 */
#include "tests/support/FaultHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Text.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait before a loop looks at the stop flag again, and so roughly what a
// waiting thread adds to the time Stop takes.
constexpr uint32_t kSliceMs = 50;
constexpr auto kSendLimit = std::chrono::seconds(30);
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr size_t kMaxRequestHead = 64 * 1024;

bool Expired(Clock::time_point start, Clock::duration limit) { return Clock::now() - start >= limit; }

// Sleeps in slices so that a stop can end it early: 120 ms becomes about 50, 50 and 20.
void SleepSliced(uint32_t ms, const std::atomic<bool>& stop) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop.load() && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, kSliceMs)));
  }
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Repeats until all bytes are handed over, since a socket may take just part of them. The limit
// covers the whole call, not each piece. On false, some of the bytes may already have gone out.
bool HttpConnection::Send(const std::string& bytes) {
  const auto start = Clock::now();
  size_t done = 0;
  while (done < bytes.size()) {
    if (stop_->load() || Expired(start, kSendLimit)) return false;
    size_t sent = 0;
    const platform::IoStatus s = socket_->Send(bytes.data() + done, bytes.size() - done, &sent);
    if (s == platform::IoStatus::kOk) done += sent;
    else if (s == platform::IoStatus::kWouldBlock) socket_->WaitWritable(kSliceMs);
    else return false;
  }
  return true;
}

// Sends pieces with a pause between them, none before the first: 10 bytes in steps of 4 go as 4, 4
// and 2 with two pauses. A step of 0 would never advance, so it means sending all at once.
bool HttpConnection::SendSlowly(const std::string& bytes, size_t step, uint32_t delayMs) {
  if (step == 0) return Send(bytes);
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    if (pos > 0) SleepSliced(delayMs, *stop_);
    if (!Send(bytes.substr(pos, step))) return false;
  }
  return true;
}

void HttpConnection::Hold(uint32_t ms) { WaitForPeerClose(ms); }

// Reads and throws away what the client still sends, because the close shows up only through
// reading. An error counts as closed; false means the time ran out or the server is stopping.
bool HttpConnection::WaitForPeerClose(uint32_t ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buffer[4096];
  while (!stop_->load() && Clock::now() < end) {
    if (socket_->WaitReadable(kSliceMs) != platform::WaitStatus::kReady) continue;
    size_t got = 0;
    const platform::IoStatus s = socket_->Receive(buffer, sizeof buffer, &got);
    if (s == platform::IoStatus::kClosed || s == platform::IoStatus::kError) return true;
  }
  return false;
}

FaultHttpServer::FaultHttpServer() {
  listener_ = platform::GetNetwork()->NewTcpSocket();
  // Port 0 lets the system pick a free one, so servers in parallel tests do not collide. On
  // failure the test is marked as failed and no thread is started, which Stop allows for.
  if (!listener_ || !listener_->Bind(platform::MakeIpv4(127, 0, 0, 1), 0) || !listener_->Listen(16) ||
      !listener_->SetNonBlocking()) {
    ADD_FAILURE() << "the test server cannot listen on 127.0.0.1";
    return;
  }
  port_ = listener_->LocalPort();
  acceptThread_ = std::thread(&FaultHttpServer::AcceptLoop, this);
}

FaultHttpServer::~FaultHttpServer() { Stop(); }

void FaultHttpServer::Route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

void FaultHttpServer::RouteFile(const std::string& path, const std::string& bytes, FileFault fault) {
  // The handler holds its own copies of the bytes and the fault, as it runs on worker threads
  // after this call has returned.
  Route(path, [bytes, fault](const HttpRequest& request, HttpConnection& connection) {
    ServeBytes(request, connection, bytes, fault);
  });
}

// The order matters: once the accept thread is joined no new worker can appear, so the swap
// catches them all, and the listener is no longer in use when it is released. A second call finds
// nothing left to join.
void FaultHttpServer::Stop() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it, since a worker may need mutex_ to finish its
    // request.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  listener_.reset();
}

std::string FaultHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> FaultHttpServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<HttpRequest> FaultHttpServer::requests(const std::string& path) {
  std::vector<HttpRequest> out;
  for (const auto& r : requests()) {
    // Compares without the query, as the route lookup does: "/f?x=1" is found under "/f". Without
    // a "?" the whole target is compared.
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

void FaultHttpServer::AcceptLoop() {
  while (!stop_.load()) {
    std::unique_ptr<platform::Socket> socket = listener_->Accept(kSliceMs);
    if (!socket) continue;
    ++connections_;
    std::vector<Worker> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < workers_.size();) {
        if (workers_[i].done->load()) {
          finished.push_back(std::move(workers_[i]));
          // The last worker fills the gap, so i stays where it is and that worker is checked next.
          workers_[i] = std::move(workers_.back());
          workers_.pop_back();
        } else {
          ++i;
        }
      }
      // Shared by the thread and its Worker, because the Worker may move within the vector while
      // the thread still has to set the flag.
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back(Worker{std::thread([this, done, s = socket.release()] {
                                  // Ownership of the socket passes to Serve, which closes the
                                  // connection when it returns.
                                  Serve(std::unique_ptr<platform::Socket>(s));
                                  done->store(true);
                                }),
                                done});
    }
    for (auto& w : finished) w.thread.join();
  }
}

// Handles one request per connection. If the head is not complete before the time or size limit,
// the connection is dropped without being recorded.
void FaultHttpServer::Serve(std::unique_ptr<platform::Socket> socket) {
  // Read the request head.
  std::string head;
  const auto start = Clock::now();
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stop_.load() || Expired(start, kRequestLimit) || head.size() > kMaxRequestHead) return;
    size_t got = 0;
    const platform::IoStatus s = socket->Receive(buffer, sizeof buffer, &got);
    if (s == platform::IoStatus::kOk) head.append(buffer, got);
    else if (s == platform::IoStatus::kWouldBlock) socket->WaitReadable(kSliceMs);
    else return;
  }
  HttpRequest request;
  request.head = head.substr(0, head.find("\r\n\r\n") + 4);
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 != std::string::npos) {
    request.method = line.substr(0, sp1);
    // For "GET /f?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4 on. Without a second space it runs to the end of the line.
    request.target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  const std::string lower = platform::AsciiLower(request.head);
  // Looking for the line break as well keeps headers such as If-Range from matching.
  const size_t range = lower.find("\r\nrange:");
  if (range != std::string::npos) {
    const size_t eq = lower.find("bytes=", range);
    if (eq != std::string::npos) {
      request.hasRange = true;
      // The number ends at the "-", so "bytes=500-999" gives 500. The end of the range is not
      // read; replies run to the last byte.
      request.rangeStart = std::strtoll(lower.c_str() + eq + 6, nullptr, 10);
    }
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply, so a client that has its answer can already find the request in
    // requests().
    requests_.push_back(request);
    auto it = routes_.find(request.target.substr(0, request.target.find('?')));
    // The handler is copied and later run without the lock, so a slow reply does not hold up other
    // connections or a call to Route.
    if (it != routes_.end()) handler = it->second;
  }
  HttpConnection connection(socket.get(), &stop_);
  if (handler) handler(request, connection);
  else {
    FileFault notFound;
    notFound.status = 404;
    ServeBytes(request, connection, std::string(), notFound);
  }
  // Ends the sending side, which tells the client that the body is over when no length was
  // announced.
  socket->ShutdownSend();
  // Let the client read to the end before the socket goes away.
  connection.WaitForPeerClose(2000);
}

// A fixed status wins over everything else, then the range is checked, and after that the
// remaining faults shape a normal reply.
void FaultHttpServer::ServeBytes(const HttpRequest& request, HttpConnection& connection, const std::string& bytes,
                                 const FileFault& fault) {
  if (fault.status != 0) {
    const std::string body = "<html>" + std::to_string(fault.status) + "</html>";
    std::string head = "HTTP/1.1 " + std::to_string(fault.status) + " " + StatusText(fault.status) + "\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                       fault.extraHeader + "\r\n";
    connection.SendSlowly(head, fault.headerStep, fault.headerDelayMs) && connection.Send(body);
    return;
  }
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t start = 0;
  bool partial = false;
  if (request.hasRange && !fault.ignoreRange) {
    // With 100 bytes, a start of 99 gets one byte and 100 gets a 416. An empty file refuses a
    // start of 0 as well.
    if (request.rangeStart >= size) {
      connection.Send("HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */" +
                      std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    start = request.rangeStart;
    partial = true;
  }
  std::string head;
  if (partial || fault.wrongContentRange) {
    // The false start always differs from the real one: 0 is announced as 1, anything above as 0.
    // This fault sends a 206 even if no range was asked for.
    const int64_t announced = fault.wrongContentRange ? (start > 0 ? 0 : 1) : start;
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(announced) + "-" +
           std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
  } else {
    head = "HTTP/1.1 200 OK\r\n";
  }
  if (fault.chunked) head += "Transfer-Encoding: chunked\r\n";
  else if (!fault.noLength) head += "Content-Length: " + std::to_string(size - start) + "\r\n";
  head += "Content-Type: application/octet-stream\r\nConnection: close\r\n" + fault.extraHeader + "\r\n";
  if (!connection.SendSlowly(head, fault.headerStep, fault.headerDelayMs)) return;

  const std::string body = bytes.substr(static_cast<size_t>(start));
  if (fault.chunked) {
    // 5000 bytes go as chunks of 4096 and 904, with the sizes written in hex as 1000 and 388, then
    // a chunk of size 0 as the end. The drop and stall settings have no effect on this path.
    for (size_t pos = 0; pos < body.size(); pos += 4096) {
      const std::string piece = body.substr(pos, 4096);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      if (!connection.Send(size_line + piece + "\r\n")) return;
    }
    connection.Send("0\r\n\r\n");
    return;
  }
  // Both settings count from the start of the body sent, not of the file, and the smaller one
  // wins.
  size_t limit = body.size();
  if (fault.dropAfter >= 0) limit = std::min<size_t>(limit, static_cast<size_t>(fault.dropAfter));
  if (fault.stallAfter >= 0) limit = std::min<size_t>(limit, static_cast<size_t>(fault.stallAfter));
  if (!connection.Send(body.substr(0, limit))) return;
  // Keeps the connection open and silent, so the client sees a stall and not an end. A stall point
  // at or past the end of the body has no effect.
  if (fault.stallAfter >= 0 && static_cast<size_t>(fault.stallAfter) < body.size()) connection.Hold(30000);
}

uint16_t RefusedPort() {
  // The socket stays bound (never listening) for the rest of the program: connections to its port
  // are refused, and no other program on the machine can start listening there meanwhile.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<platform::Socket>> held;
  std::unique_ptr<platform::Socket> s = platform::GetNetwork()->NewTcpSocket();
  if (!s || !s->Bind(platform::MakeIpv4(127, 0, 0, 1), 0)) {
    ADD_FAILURE() << "cannot find a free port";
    return 0;
  }
  // Read before the socket moves into the list, which leaves s empty.
  const uint16_t port = s->LocalPort();
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(std::move(s));
  return port;
}

}  // namespace testing_support
