// Small helpers shared by the benchmark programs: temporary files, running a peer tool through
// the shell, wall-clock timing and the result lines. Each benchmark runs with no arguments; an
// optional first argument (or LAUNCHER_BENCH_MIB) sets the data size in MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>
#include <functional>
#include <string>

#include "platform/Env.h"

namespace bench {

inline double NowSeconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Data size in bytes: argv[1] or LAUNCHER_BENCH_MIB (MiB), else defaultMiB.
inline uint64_t SizeFromArgs(int argc, char** argv, uint64_t defaultMiB) {
  const char* text = argc > 1 ? argv[1] : std::getenv("LAUNCHER_BENCH_MIB");
  uint64_t mib = defaultMiB;
  if (text && *text) mib = std::strtoull(text, nullptr, 10);
  if (mib == 0) mib = defaultMiB;
  return mib << 20;
}

// A path for a scratch file in the temporary folder, unique to this process.
inline std::string ScratchPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir && *dir ? dir : "/tmp";
  return base + "/launcher-bench-" + std::to_string(platform::GetEnv()->CurrentProcessId()) + "-" + name;
}

// Runs a shell command line; returns its exit status (-1 when it could not run) and its output.
inline int RunShell(const std::string& commandLine, std::string* output = nullptr) {
#ifdef _WIN32
  FILE* pipe = _popen(commandLine.c_str(), "r");
#else
  FILE* pipe = popen(commandLine.c_str(), "r");
#endif
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output) output->append(buffer, n);
  }
#ifdef _WIN32
  return _pclose(pipe);
#else
  const int status = pclose(pipe);
  return (status >= 0 && (status & 0x7f) == 0) ? ((status >> 8) & 0xff) : -1;
#endif
}

// Best (shortest) wall time of `runs` calls; a call that returns false aborts the benchmark.
inline double BestSeconds(int runs, const std::function<bool()>& body) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double start = NowSeconds();
    if (!body()) {
      std::fprintf(stderr, "benchmark step failed\n");
      std::exit(1);
    }
    const double elapsed = NowSeconds() - start;
    if (elapsed < best) best = elapsed;
  }
  return best;
}

inline double MBps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// One result line per contender, then the throughput ratio (ours / peer; higher is better).
inline void Report(const char* what, uint64_t bytes, const char* ours, double oursSeconds, const char* peer,
                   double peerSeconds) {
  const double a = MBps(bytes, oursSeconds), b = MBps(bytes, peerSeconds);
  std::printf("%s: %.1f MiB\n", what, static_cast<double>(bytes) / (1 << 20));
  std::printf("  %-28s %9.1f MB/s  (%.3f s)\n", ours, a, oursSeconds);
  std::printf("  %-28s %9.1f MB/s  (%.3f s)\n", peer, b, peerSeconds);
  std::printf("  throughput ratio ours/peer: %.2f\n", a / b);
  std::fflush(stdout);
}

// Writes size bytes of pseudo-random data (xorshift, the same for every run): data that does not
// compress, for the benchmarks that only move or digest bytes.
inline bool WriteRandomFile(const std::string& path, uint64_t size) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kWrite, platform::kShareRead,
                                           platform::Disposition::kCreateAlways);
  if (!file) return false;
  std::vector<uint64_t> block((1 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < size;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    size_t put = 0;
    if (!file->Write(block.data(), n, &put) || put != n) return false;
    done += n;
  }
  return true;
}

// Concatenates regular files found under a few system folders (in name order, wrapping around if
// they hold less) until size bytes are written.
inline bool WriteSystemFiles(const std::string& path, uint64_t size) {
  std::vector<std::string> files;
  for (const char* root : {"/usr/lib", "/usr/share", "/usr/bin"}) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
      files.push_back(it->path().string());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return false;
  platform::Env* env = platform::GetEnv();
  auto out = env->OpenFile(path, platform::kWrite, platform::kShareRead, platform::Disposition::kCreateAlways);
  if (!out) return false;
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  bool progress = false;
  for (size_t i = 0; done < size; ++i) {
    if (i == files.size()) {
      if (!progress) return false;
      i = 0;
    }
    auto in = env->OpenFile(files[i], platform::kRead, platform::kShareRead | platform::kShareWrite,
                            platform::Disposition::kOpenExisting);
    if (!in) continue;
    for (;;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
      if (want == 0 || !in->Read(buffer.data(), want, &got) || got == 0) break;
      size_t put = 0;
      if (!out->Write(buffer.data(), got, &put) || put != got) return false;
      done += got;
      progress = true;
    }
  }
  return true;
}

}  // namespace bench
