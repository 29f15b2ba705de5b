// Download throughput: a 1 GiB file from an nginx on 127.0.0.1 (started here, with its own prefix
// and port) fetched by the launcher's download job and by `curl -s -o FILE`, alternately, best of
// three each. Prints both rates, their ratio, and the peak resident size of this process while
// the job ran (the receive queue must not pile up chunks faster than the file takes them).
//
//   downloader_bench [MiB]        (default 1024; also LAUNCHER_BENCH_MIB)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "downloader/HttpSocket.h"
#include "platform/Socket.h"

namespace {

// Resident size figures of this process in KiB ("VmRSS", "VmHWM"); 0 when unknown.
uint64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    // The colon must come right after the name, so a longer field that merely starts with it does
    // not match. strtoull skips the blanks and stops at the unit: "VmHWM:    5120 kB" gives 5120.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// Starts counting the peak resident size afresh from the current one.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  // The text is buffered and reaches the kernel when the stream closes at the end of this
  // function, so the peak is already reset when the caller goes on to read it.
  clear << "5";
}

uint64_t FileSize(const std::string& path) {
  // Stays 0 if the file cannot be opened, so a download that left no file fails the size
  // comparison in main.
  uint64_t size = 0;
  auto file = platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead | platform::kShareWrite,
                                           platform::Disposition::kOpenExisting);
  if (file) file->Size(&size);
  return size;
}

uint16_t FreePort() {
  auto s = platform::GetNetwork()->NewTcpSocket();
  // Port 0 lets the system pick an unused port, which LocalPort then reports.
  if (!s || !s->Bind(platform::MakeIpv4(127, 0, 0, 1), 0)) return 0;
  return s->LocalPort();
}

bool Listening(uint16_t port) {
  auto s = platform::GetNetwork()->NewTcpSocket();
  if (!s || !s->SetNonBlocking()) return false;
  const platform::IoStatus started = s->StartConnect(platform::MakeIpv4(127, 0, 0, 1), port);
  // A non-blocking connect may finish at once; otherwise the wait below gives it up to 200 ms.
  if (started == platform::IoStatus::kOk) return true;
  return started == platform::IoStatus::kWouldBlock && s->WaitConnected(200) == platform::WaitStatus::kReady;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 1024);
  const std::string dir = bench::ScratchPath("download");
  platform::Env* env = platform::GetEnv();
  // The empty entry comes first because it creates the parent folder of the others.
  for (const char* sub : {"", "/conf", "/html", "/logs", "/tmp", "/launcher"}) env->CreateDirectory(dir + sub);
  std::printf("making a %.0f MiB test file...\n", static_cast<double>(size) / (1 << 20));
  if (!bench::WriteRandomFile(dir + "/html/big.bin", size)) {
    std::fprintf(stderr, "cannot write %s/html/big.bin\n", dir.c_str());
    return 1;
  }

  const uint16_t port = FreePort();
  {
    // The enclosing block closes the stream, so the whole configuration is on file before nginx
    // reads it.
    std::ofstream conf(dir + "/conf/nginx.conf");
    // With "daemon on" the nginx command returns while the server keeps running, so RunShell does
    // not block; the pid file is how the server is found again to stop it.
    conf << "worker_processes 1;\ndaemon on;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/logs/error.log warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  tcp_nopush on;\n  default_type application/octet-stream;\n  client_body_temp_path " << dir
         << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n  fastcgi_temp_path " << dir
         << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n  scgi_temp_path " << dir
         << "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/html;\n  }\n}\n";
  }
  const std::string prefix = "-p " + dir + " -c " + dir + "/conf/nginx.conf -e " + dir + "/logs/error.log";
  if (bench::RunShell("nginx " + prefix + " 2>&1") != 0) {
    std::fprintf(stderr, "nginx did not start (is it installed? scripts/setup.sh)\n");
    bench::RunShell("rm -rf " + dir);
    return 1;
  }
  bool up = false;
  // Up to 50 probes with 100 ms between them. If none connects, ok starts out false, the rounds
  // are skipped and control falls through to the shutdown and the failure message.
  for (int i = 0; i < 50 && !(up = Listening(port)); ++i) env->SleepMs(100);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  const std::string curlOut = dir + "/curl.bin";
  const std::string ours = dir + "/launcher/big.bin";
  double curlBest = 1e30, oursBest = 1e30;
  uint64_t peakKiB = 0, baseKiB = 0;
  bool ok = up;
  for (int round = 0; round < 3 && ok; ++round) {
    env->DeleteFile(curlOut);
    bench::RunShell("sync");
    double start = bench::NowSeconds();
    // Without its fail option curl exits with 0 even for an HTTP error page, so the size is
    // compared as well.
    ok = bench::RunShell("curl -s -o " + curlOut + " " + url) == 0 && FileSize(curlOut) == size;
    curlBest = std::min(curlBest, bench::NowSeconds() - start);
    env->DeleteFile(curlOut);

    env->DeleteFile(ours);
    bench::RunShell("sync");
    // The reset precedes the job's construction, so the peak read after Wait includes what the job
    // itself allocates.
    ResetPeak();
    baseKiB = StatusKiB("VmRSS");
    downloader::HttpSocket::Options options;
    options.rootDirectory = dir;
    downloader::HttpSocket job(options);
    start = bench::NowSeconds();
    job.StartDownload(url, true);
    job.Wait();
    oursBest = std::min(oursBest, bench::NowSeconds() - start);
    peakKiB = std::max(peakKiB, StatusKiB("VmHWM"));
    // Keeping the old ok in the expression stops a successful job from hiding a curl failure in
    // the same round.
    ok = ok && job.succeeded() && FileSize(ours) == size;
    env->DeleteFile(ours);
  }

  // Runs after failures too, and before the folder is removed, since the pid file lies inside it.
  // QUIT asks nginx to finish gracefully, and the pause gives it time to do so.
  bench::RunShell("kill -QUIT $(cat " + dir + "/nginx.pid) 2>/dev/null; sleep 0.5");
  bench::RunShell("rm -rf " + dir);
  if (!ok) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  bench::Report("download from nginx on 127.0.0.1", size, "HttpSocket", oursBest, "curl -s -o", curlBest);
  std::printf("peak resident size during the job: %.1f MiB (%.1f MiB before it started)\n", peakKiB / 1024.0,
              baseKiB / 1024.0);
  return 0;
}
