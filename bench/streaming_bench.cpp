// Streaming fill: virtual packages (1 GiB of served packages by default) filled from an nginx on
// 127.0.0.1 by the eight fetch workers, every record's digest checked, against two peers fetching
// the same bytes: eight parallel ranged curl processes writing their ranges at their offsets into
// one file per package, and aria2c with eight connections per file. Then the latency of an
// on-demand read of an absent 1 MiB item while the eight workers are busy (median and worst of
// 50), against one curl of the same range on an idle server. Last, a streaming installation of a
// sample release of the same size (system, model and animation packages, three maps with their
// resource lists, the table bundle and the client bundle made by the server-tree step): the time
// from an empty folder to "the game may be started" and to "complete" (every package finalized),
// against eight ranged curl processes downloading the same bytes.
//
//   streaming_bench [MiB]          (or LAUNCHER_BENCH_MIB)
//
// LAUNCHER_BENCH_ONLY=fill|install runs only that part (fill: the rounds of fills beside the peers).
// LAUNCHER_BENCH_ROUNDS=n: rounds of the fill and its peers, taking turns (default 5).
// LAUNCHER_BENCH_MD5_LANES=1 checks the records one by one (4 or 8: at most that many side by side).
// LAUNCHER_BENCH_INSTALL_CMD times another installer instead of the built-in run over the fetch
// manager: a shell command in which {game} is the empty game folder, {host} and {port} the package
// server and {client} the client bundle's path on it; the game may be started when the command
// prints a line containing LAUNCHER_BENCH_STARTABLE_TEXT (default "may be started"), and the
// installation is complete when the command ends with status 0.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "bench/BenchUtil.h"
#include "engine/StreamingHooks.h"
#include "package/PackageOps.h"
#include "platform/HttpClient.h"
#include "platform/Socket.h"
#include "streaming/FetchManager.h"
#include "streaming/Md5Lanes.h"
#include "streaming/NetFSChannel.h"
#include "streaming/NetFSMgr.h"
#include "streaming/ResourceList.h"
#include "streaming/ServerTree.h"
#include "streaming/VDPK.h"

namespace {

std::string ServerUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

uint16_t FreePort() {
  auto s = platform::GetNetwork()->NewTcpSocket();
  if (!s || !s->Bind(platform::MakeIpv4(127, 0, 0, 1), 0)) return 0;
  return s->LocalPort();
}

// Resident memory of this process in KiB (sampled while filling: the peak is the largest sample).
long CurrentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A package tree of items cut from the data file: sizes between 16 KiB and 1 MiB.
bool MakeTree(const std::string& data, uint64_t from, uint64_t bytes, const std::string& tree, const std::string& top,
              uint32_t seed, size_t* items) {
  std::ifstream in(data, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  uint32_t x = seed;
  uint64_t done = 0;
  std::vector<char> buffer;
  for (int n = 0; done < bytes; ++n) {
    x = x * 1103515245u + 12345u;
    const uint64_t size = std::min<uint64_t>(16384 + (x >> 8) % (1 << 20), bytes - done);
    buffer.resize(size);
    in.read(buffer.data(), static_cast<std::streamsize>(size));
    const std::string dir = tree + "/" + top + "/d" + std::to_string(n / 64);
    platform::MakeDirectories(dir);
    std::ofstream(dir + "/f" + std::to_string(n) + ".bin", std::ios::binary).write(buffer.data(), buffer.size());
    done += size;
    ++*items;
  }
  return true;
}

// --- the streaming installation ------------------------------------------------------------------

struct Milestones {
  double startable = -1;  // seconds from the start to "the game may be started"
  double complete = -1;   // ... to every package finalized
};

// The sample release: data\system.cpk (the interface items), data\model.cpk, data\animation.cpk
// and three maps, each package's items cut from the data file; a game program; resource lists
// naming the first map's share of model and animation items.
bool MakeRelease(const std::string& data, uint64_t size, const std::string& dir, std::string* reslist) {
  packageops::Options store;
  store.store = true;
  struct Part {
    const char* package;
    const char* top;
    double share;
  } parts[] = {{"data/system.cpk", "data/ui", 0.06},      {"data/model.cpk", "data/model", 0.30},
               {"data/animation.cpk", "data/animation", 0.28}, {"data/map/s01.cpk", "data/map/s01", 0.12},
               {"data/map/s02.cpk", "data/map/s02", 0.12},  {"data/map/s03.cpk", "data/map/s03", 0.12}};
  const std::string release = dir + "/release";
  platform::MakeDirectories(release + "/data/map");
  std::ofstream(release + "/game.exe", std::ios::binary) << std::string(1 << 20, 'x');
  uint64_t from = 0;
  std::map<std::string, size_t> counts;
  for (const Part& part : parts) {
    const uint64_t bytes = static_cast<uint64_t>(size * part.share);
    const std::string tree = dir + "/tree";
    size_t n = 0;
    MakeTree(data, from, bytes, tree, part.top, static_cast<uint32_t>(from + 11), &n);
    counts[part.top] = n;
    from += bytes;
    std::string error;
    if (!packageops::CreatePackage(release + "/" + part.package, tree, store, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    bench::RunShell("rm -rf " + tree);
  }
  // The lists: s01 needs a tenth of the model and animation items (half of them marked "1"), the
  // other maps nothing but their own package.
  *reslist = dir + "/reslist";
  platform::MakeDirectories(*reslist);
  std::ofstream(*reslist + "/maplist.txt") << "s01,s02,s03\n";
  std::ofstream(*reslist + "/s02.txt");
  std::ofstream(*reslist + "/s03.txt");
  std::ofstream s01(*reslist + "/s01.txt");
  for (const char* top : {"data/model", "data/animation"}) {
    std::string prefix = top;
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    for (size_t i = 0; i < counts[top] / 10; ++i) {
      s01 << prefix << "\\d" << i / 64 << "\\f" << i << ".bin," << (i % 2) << "\n";
    }
  }
  return true;
}

// Downloads one object whole into a file.
bool Download(uint16_t port, const std::string& path, const std::string& target) {
  auto connection = platform::GetHttpClient()->Connect("127.0.0.1", port, platform::HttpOptions());
  if (!connection) return false;
  auto out = platform::GetEnv()->OpenFile(target, platform::kWrite, platform::kShareRead,
                                          platform::Disposition::kCreateAlways);
  if (!out) return false;
  bool ok = true;
  int status = 0;
  const platform::HttpOutcome outcome = connection->Get(
      path, {}, false, [&](int s, int64_t) { return (status = s) == 200; },
      [&](const uint8_t* d, size_t n) {
        size_t put = 0;
        ok = ok && out->Write(d, n, &put) && put == n;
        return ok;
      });
  return outcome == platform::HttpOutcome::kOk && ok;
}

// The built-in streaming run, as the engine's supervision drives the fetch manager: the table
// bundle and the client bundle downloaded, the virtual packages opened and measured, the
// resource lists' directory queued, then one map at a time (the fast mode after "s01") and the
// rest of the base packages; the game may be started from 15 % (13 % once "s01" is there), and
// the installation is complete when every package is finalized.
bool BuiltInInstallation(const std::string& game, uint16_t port, Milestones* m) {
  const double start = bench::NowSeconds();
  platform::Env* env = platform::GetEnv();
  platform::MakeDirectories(game + "/client");
  streaming::SetGameRoot(game);
  streaming::SetVersionPrefix("i");
  streaming::NetFSMgr::Instance().ResetForTesting();
  streaming::NetFSChannel::ResetForTesting();
  if (!Download(port, "/client/cpkTables.tb", game + "/client/cpkTables.tb") ||
      !Download(port, "/client/client.cpk", game + "/client/client.cpk") ||
      !streaming::UnpackTableBundle(game + "/client/cpkTables.tb")) {
    return false;
  }
  std::atomic<uint64_t> present{0};
  std::atomic<uint32_t> firstMapReady{0};
  streaming::FetchManager manager;
  if (!manager.Start("127.0.0.1", port)) return false;
  streaming::VDPK system, animation, model;
  if (!system.Open("data\\system.cpk") || !animation.Open("data\\animation.cpk") || !model.Open("data\\model.cpk")) {
    return false;
  }
  system.SetProgressCounter(&present);
  std::vector<std::string> maps;
  {
    streaming::ResourceList list;
    if (!list.Open(&system, "data\\reslist\\maplist.csv")) return false;
    for (auto row = list.NextRow(); !row.empty(); row = list.NextRow()) maps.insert(maps.end(), row.begin(), row.end());
  }
  uint64_t total = 0;
  auto local = [](streaming::VDPK* p) {
    const CPKHeader& h = p->shared()->header;
    return static_cast<uint64_t>(h.appendOffset) + static_cast<uint64_t>(h.capacity) * 40 + 16;
  };
  for (streaming::VDPK* p : {&system, &animation, &model}) {
    present += local(p);
    total += local(p) + p->MissingBytes();
  }
  for (const std::string& name : maps) {
    streaming::VDPK map;
    if (!map.Open("data\\map\\" + name + ".cpk")) return false;
    present += local(&map);
    total += local(&map) + map.MissingBytes();
  }
  // LAUNCHER_BENCH_VERBOSE: the run's steps with their times.
  static const bool verbose = std::getenv("LAUNCHER_BENCH_VERBOSE") != nullptr;
  auto note = [&](const std::string& what) {
    if (verbose) std::printf("    %7.3f s  %s (%.0f%%)\n", bench::NowSeconds() - start, what.c_str(), present.load() * 100.0 / total);
  };
  note("packages opened and measured");
  std::vector<std::string> toFetch = maps;
  manager.OpenMapPackages(maps);
  manager.SetBasePackages(&system, &model, &animation);
  manager.SetProgressCounter(&present);
  manager.EnqueueDirectory("data\\reslist", &system, streaming::kClassReslist);
  if (std::find(maps.begin(), maps.end(), "s01") == maps.end()) firstMapReady = 1;
  manager.SetFastModeSwitch(&firstMapReady);
  double lastQueue = bench::NowSeconds();
  bool fastNoted = firstMapReady.load() != 0;
  for (bool complete = false; !complete;) {
    if (!fastNoted && firstMapReady.load() != 0) {
      fastNoted = true;
      note("first map ready: 2 MiB runs from now on");
    }
    if (toFetch.empty() && manager.BaseComplete()) {
      complete = true;
      for (const std::string& name : maps) {
        streaming::VDPK* map = manager.MapPackage(name);
        if (map != nullptr && !map->IsComplete()) {
          toFetch.push_back(name);
          complete = false;
          break;
        }
      }
    }
    if (!complete && manager.QueuedCount() == 0 && bench::NowSeconds() - lastQueue > 0.1) {
      lastQueue = bench::NowSeconds();
      std::string next;
      if (!toFetch.empty()) {
        next = toFetch.front();
        toFetch.erase(toFetch.begin());
      }
      manager.EnqueueFile(std::string(), streaming::kClassLoadMap, nullptr, next, streaming::kKindLoadMap);
      note("load map \"" + next + "\" queued");
    }
    const int p = static_cast<int>(static_cast<double>(std::min(present.load(), total)) * 100.0 / total);
    if (m->startable < 0 && ((firstMapReady.load() != 0 && p >= 13) || p >= 15)) {
      m->startable = bench::NowSeconds() - start;
      note("the game may be started");
    }
    if (!complete) env->SleepMs(50);
  }
  note("every package complete");
  if (!manager.FinalizeAll()) return false;
  m->complete = bench::NowSeconds() - start;
  note("finalized");
  if (m->startable < 0) m->startable = m->complete;
  manager.Stop();
  system.Close();
  animation.Close();
  model.Close();
  return true;
}

// Another installer, started through the shell (see the top of this file).
bool CommandInstallation(const std::string& command, const std::string& game, uint16_t port, Milestones* m) {
  std::string line = command;
  auto replace = [&](const std::string& key, const std::string& value) {
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size())) {
      line.replace(at, key.size(), value);
    }
  };
  replace("{game}", game);
  replace("{host}", "127.0.0.1");
  replace("{port}", std::to_string(port));
  replace("{client}", "client/client.cpk");
  const char* text = std::getenv("LAUNCHER_BENCH_STARTABLE_TEXT");
  const std::string startable = text && *text ? text : "may be started";
  const double start = bench::NowSeconds();
#ifdef _WIN32
  FILE* pipe = _popen(line.c_str(), "r");
#else
  FILE* pipe = popen(line.c_str(), "r");
#endif
  if (!pipe) return false;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    if (m->startable < 0 && std::strstr(buffer, startable.c_str())) m->startable = bench::NowSeconds() - start;
  }
#ifdef _WIN32
  const int status = _pclose(pipe);
#else
  const int status = pclose(pipe);
#endif
  m->complete = bench::NowSeconds() - start;
  if (m->startable < 0) m->startable = m->complete;
  return status == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 1024);
  if (const char* lanes = std::getenv("LAUNCHER_BENCH_MD5_LANES")) streaming::SetMd5LanesForTesting(std::atoi(lanes));
  const char* onlyText = std::getenv("LAUNCHER_BENCH_ONLY");
  const std::string only = onlyText ? onlyText : "";
  const std::string dir = bench::ScratchPath("streaming");
  platform::Env* env = platform::GetEnv();
  for (const char* sub : {"", "/conf", "/html", "/logs", "/tmp", "/trees", "/peer"}) env->CreateDirectory(dir + sub);

  // The release: three base packages of a third each, stored (records as they are), and a system
  // package holding 50 items of 1 MiB for the on-demand reads.
  const std::string data = dir + "/data.bin";
  const char* names[] = {"model", "animation", "map"};
  size_t items = 0;
  std::vector<streaming::ServedPackage> served;
  uint64_t servedBytes = 0;
  if (only != "install") {
    std::printf("making %.0f MiB of packages...\n", static_cast<double>(size) / (1 << 20));
    std::fflush(stdout);
    if (!bench::WriteSystemFiles(data, size + (64 << 20))) return 1;
    packageops::Options store;
    store.store = true;
    for (int i = 0; i < 3; ++i) {
      const std::string tree = dir + "/trees/" + names[i];
      MakeTree(data, size / 3 * i, size / 3, tree, std::string("data/") + names[i], 7 + i, &items);
      std::string error;
      const std::string cpk = dir + "/trees/" + names[i] + ".cpk";
      const std::string local = std::string("data\\") + names[i] + ".cpk";
      streaming::ServedPackage p;
      if (!packageops::CreatePackage(cpk, tree, store, &error) ||
          !streaming::MakeServedPackage(cpk, dir + "/html/v/data/" + names[i] + ".cpk", local, &p, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      servedBytes += p.size;
      served.push_back(p);
      bench::RunShell("rm -rf " + tree + " " + cpk);
    }
    {
      const std::string tree = dir + "/trees/system";
      std::ifstream in(data, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(size));
      std::vector<char> buffer(1 << 20);
      for (int n = 0; n < 50; ++n) {
        in.read(buffer.data(), buffer.size());
        platform::MakeDirectories(tree + "/data/ui");
        std::ofstream(tree + "/data/ui/i" + std::to_string(n) + ".bin", std::ios::binary).write(buffer.data(), buffer.size());
      }
      std::string error;
      if (!packageops::CreatePackage(dir + "/trees/system.cpk", tree, store, &error) ||
          !streaming::MakeServedPackage(dir + "/trees/system.cpk", dir + "/html/v/data/system.cpk", "data\\system.cpk",
                                        nullptr, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
    env->DeleteFile(data);
  }

  const uint16_t port = FreePort();
  {
    std::ofstream conf(dir + "/conf/nginx.conf");
    conf << "worker_processes 2;\ndaemon on;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/logs/error.log warn;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  tcp_nopush on;\n  keepalive_requests 100000;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" << port << ";\n    root "
         << dir << "/html;\n  }\n}\n";
  }
  const std::string prefix = "-p " + dir + " -c " + dir + "/conf/nginx.conf -e " + dir + "/logs/error.log";
  if (bench::RunShell("nginx " + prefix + " 2>&1") != 0) {
    std::fprintf(stderr, "nginx did not start (is it installed? scripts/setup.sh)\n");
    return 1;
  }
  env->SleepMs(500);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v/data/";

  // Peer 1: eight curl processes, each fetching its eighth of every package into the file at
  // its offset.
  auto curls = [&]() {
    std::string script;
    for (int w = 0; w < 8; ++w) {
      script += "(";
      for (size_t i = 0; i < served.size(); ++i) {
        const uint64_t part = served[i].size / 8, first = part * w;
        const uint64_t last = w == 7 ? served[i].size - 1 : first + part - 1;
        script += "curl -s -r " + std::to_string(first) + "-" + std::to_string(last) + " " + base + names[i] +
                  ".cpk | dd of=" + dir + "/peer/" + names[i] + ".cpk bs=1M seek=" + std::to_string(first) +
                  " oflag=seek_bytes conv=notrunc status=none; ";
      }
      script += ") & ";
    }
    script += "wait";
    bench::RunShell("rm -f " + dir + "/peer/*");
    return bench::RunShell(script) == 0;
  };
  // Peer 2: aria2c, eight connections per file.
  auto aria = [&]() {
    std::ofstream list(dir + "/urls.txt");
    for (const char* n : names) list << base << n << ".cpk\n";
    list.close();
    bench::RunShell("rm -f " + dir + "/peer/*");
    return bench::RunShell("aria2c -q -x 8 -s 8 -k 1M -j 1 --file-allocation=none --allow-overwrite=true "
                           "--auto-file-renaming=false -d " + dir + "/peer -i " + dir + "/urls.txt") == 0;
  };

  // Ours: fresh virtual packages, eight workers in the 2 MiB run mode, digests checked.
  engine::SetStreamingRateLimit(0xFFFFFFFFu);
  streaming::SetVersionPrefix("v");
  int run = 0;
  long rssBefore = 0, rssPeak = 0;
  // Where the last fill's time went: deleting the files of the fill before (as the curls delete
  // the files of the peer run before them), making the local packages and queueing, filling until
  // every package is complete, stopping the workers and closing.
  double phase[4] = {0, 0, 0, 0};
  auto ours = [&](bool fast) {
    double mark = bench::NowSeconds();
    auto lap = [&](int i) {
      const double now = bench::NowSeconds();
      phase[i] = now - mark;
      mark = now;
    };
    bench::RunShell("rm -rf " + dir + "/game*");
    lap(3);
    const std::string game = dir + "/game" + std::to_string(run++);
    platform::MakeDirectories(game);
    streaming::SetGameRoot(game);
    streaming::NetFSMgr::Instance().ResetForTesting();
    streaming::NetFSChannel::ResetForTesting();
    std::string error;
    streaming::WriteTableBundle(dir + "/tables.tb", served, &error);
    streaming::UnpackTableBundle(dir + "/tables.tb");
    std::vector<std::unique_ptr<streaming::VDPK>> packages;
    bool ok = true;
    {
      streaming::FetchManager manager;
      std::atomic<uint32_t> fastMode{fast ? 1u : 0u};
      manager.SetFastModeSwitch(&fastMode);
      const long before = CurrentKiB();
      long peak = before;
      if (!manager.Start("127.0.0.1", port)) return false;
      for (const char* n : names) {
        packages.push_back(std::make_unique<streaming::VDPK>());
        if (!packages.back()->Open(std::string("data\\") + n + ".cpk")) return false;
        manager.EnqueueDirectory("data", packages.back().get(), streaming::kClassBase);
      }
      lap(0);
      for (bool done = false; !done;) {
        done = true;
        for (auto& p : packages) done = done && p->IsComplete();
        peak = std::max(peak, CurrentKiB());
        if (!done) env->SleepMs(5);
      }
      lap(1);
      rssBefore = before;
      rssPeak = peak;
      manager.Stop();
      for (auto& p : packages) ok = ok && p->Close();
      lap(2);
    }
    return ok;
  };

  // Processor seconds of this process (self) or of the finished peer processes (children).
  auto cpu = [](bool children) {
#ifdef _WIN32
    (void)children;
    return 0.0;
#else
    struct rusage u;
    getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
  };
  auto loadAverage = [] {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    return in >> one >> five >> fifteen ? one + " " + five + " " + fifteen : std::string("?");
  };
  if (only != "install") {
    // Rounds in which the fill and the two peers take turns, each round beginning with another of
    // them, so that a load on the machine that comes and goes falls on all three alike.
    const char* roundsText = std::getenv("LAUNCHER_BENCH_ROUNDS");
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
    const char* who[] = {"8 fetch workers (digests checked)", "8 ranged curl processes", "aria2c -x8 -s8"};
    std::vector<double> wall[3], used[3], ratios;
    long before = 0, peak = 0;
    std::printf("fill from nginx on 127.0.0.1, 2 MiB runs: %.1f MiB in %zu items, %d rounds; load average %s\n",
                static_cast<double>(servedBytes) / (1 << 20), items, rounds, loadAverage().c_str());
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        const int c = (r + k) % 3;
        const double c0 = cpu(c != 0);
        std::function<bool()> body = aria;
        if (c == 0) body = [&] { return ours(true); };
        if (c == 1) body = curls;
        const double seconds = bench::BestSeconds(1, body);
        wall[c].push_back(seconds);
        used[c].push_back(cpu(c != 0) - c0);
      }
      if (r == 0) before = rssBefore;
      peak = std::max(peak, rssPeak);
      const double faster = std::min(wall[1].back(), wall[2].back());
      ratios.push_back(faster / wall[0].back());
      std::printf("  round %d: ours %.3f s (cpu %.2f s), curls %.3f s (cpu %.2f s), aria2c %.3f s (cpu %.2f s); "
                  "ours / faster peer %.2f\n", r + 1, wall[0].back(), used[0].back(), wall[1].back(), used[1].back(),
                  wall[2].back(), used[2].back(), ratios.back());
      std::printf("    our steps: earlier files deleted %.3f s, set up %.3f s, filled %.3f s, stopped and closed %.3f s\n",
                  phase[3], phase[0], phase[1], phase[2]);
      std::fflush(stdout);
    }
    for (int c = 0; c < 3; ++c) {
      std::vector<double> mbps;
      for (double t : wall[c]) mbps.push_back(bench::MBps(servedBytes, t));
      std::printf("  %-36s median %7.1f MB/s (%.1f-%.1f), processor %.2f s%s\n", who[c], Median(mbps),
                  *std::min_element(mbps.begin(), mbps.end()), *std::max_element(mbps.begin(), mbps.end()),
                  Median(used[c]), c == 0 ? "" : " (peer processes, without nginx)");
    }
    std::printf("  throughput ratio to the faster peer of each round: median %.2f (%.2f-%.2f); load average %s\n",
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), loadAverage().c_str());
    std::printf("  resident memory: %.1f MiB before the fill, at most %.1f MiB while filling (sampled every 5 ms;\n"
                "  bound of the fill itself: 8 run buffers of 2 MiB, 8 HTTP receive buffers of 256 KiB, one\n"
                "  record buffer per record larger than a run, the tables of the open packages)\n",
                before / 1024.0, peak / 1024.0);
    if (only == "fill") {
      bench::RunShell("kill -QUIT $(cat " + dir + "/nginx.pid) 2>/dev/null; sleep 0.5");
      bench::RunShell("rm -rf " + dir);
      return 0;
    }
    const double oursDefaultSeconds = bench::BestSeconds(1, [&] { return ours(false); });
    std::printf("  items: %.0f items/s (2 MiB runs, median), %.0f items/s and %.1f MB/s (300 KiB runs, one fill)\n",
                items / Median(wall[0]), items / oursDefaultSeconds, bench::MBps(servedBytes, oursDefaultSeconds));
    std::fflush(stdout);

    // On-demand reads of absent 1 MiB items while the workers fill the other packages.
    std::vector<double> demand, idle;
    {
      const std::string game = dir + "/game-demand";
      platform::MakeDirectories(game);
      streaming::SetGameRoot(game);
      streaming::NetFSMgr::Instance().ResetForTesting();
      streaming::NetFSChannel::ResetForTesting();
      std::string error;
      streaming::WriteTableBundle(dir + "/tables.tb", served, &error);
      streaming::UnpackTableBundle(dir + "/tables.tb");
      streaming::FetchManager manager;
      std::atomic<uint32_t> fastMode{1};
      manager.SetFastModeSwitch(&fastMode);
      manager.Start("127.0.0.1", port);
      std::vector<std::unique_ptr<streaming::VDPK>> packages;
      for (const char* n : names) {
        packages.push_back(std::make_unique<streaming::VDPK>());
        packages.back()->Open(std::string("data\\") + n + ".cpk");
        manager.EnqueueDirectory("data", packages.back().get(), streaming::kClassBase);
      }
      streaming::VDPK system;
      system.Open("data\\system.cpk");
      env->SleepMs(200);
      for (int n = 0; n < 50; ++n) {
        const double start = bench::NowSeconds();
        streaming::VDPKItem* item = system.OpenItem("data\\ui\\i" + std::to_string(n) + ".bin");
        demand.push_back(bench::NowSeconds() - start);
        if (item == nullptr || item == streaming::VDPK::NotFound() || item->fullSize != (1u << 20)) {
          std::fprintf(stderr, "on-demand read failed\n");
          return 1;
        }
        system.CloseItem(item);
      }
      bool busy = manager.QueuedCount() > 0;
      manager.Stop();
      system.Close();
      for (auto& p : packages) p->Close();
      if (!busy) std::printf("  (the workers ran out of work before the on-demand reads ended)\n");
      bench::RunShell("rm -rf " + game);
    }
    // The same ranges (each item's whole record, as the served table places it) with one curl each
    // on an idle server.
    {
      streaming::SetGameRoot(dir + "/idle");
      platform::MakeDirectories(dir + "/idle");
      streaming::NetFSMgr::Instance().ResetForTesting();
      streaming::NetFSMgr::Instance().Init("127.0.0.1", port);
      streaming::VDPK system;
      system.Open("data\\system.cpk");
      for (int n = 0; n < 50; ++n) {
        const int index = system.FindIndex("data\\ui\\i" + std::to_string(n) + ".bin");
        const CPKEntry e = system.shared()->table[static_cast<size_t>(index)];
        const std::string range = std::to_string(e.offset) + "-" + std::to_string(e.offset + e.storedSize + e.tailSize - 1);
        const double start = bench::NowSeconds();
        bench::RunShell("curl -s -o /dev/null -r " + range + " " + base + "system.cpk");
        idle.push_back(bench::NowSeconds() - start);
      }
      system.Close();
    }
    std::printf("on-demand read of an absent 1 MiB item while 8 workers fill (50 reads):\n");
    std::printf("  median %.1f ms, worst %.1f ms\n", Median(demand) * 1000, *std::max_element(demand.begin(), demand.end()) * 1000);
    std::printf("  one curl of the same range, idle server: median %.1f ms, worst %.1f ms\n", Median(idle) * 1000,
                *std::max_element(idle.begin(), idle.end()) * 1000);
    std::printf("  latency ratio (median, ours/curl): %.2f\n", Median(demand) / Median(idle));
  }

  // The streaming installation of a sample release, against eight ranged curls fetching the same
  // files.
  if (only != "fill") {
    bench::RunShell("rm -rf " + dir + "/html/v " + dir + "/peer/*");
    std::printf("making a sample release of %.0f MiB...\n", static_cast<double>(size) / (1 << 20));
    std::fflush(stdout);
    std::string reslist, error;
    if (!bench::WriteSystemFiles(data, size + (64 << 20)) || !MakeRelease(data, size, dir, &reslist)) return 1;
    env->DeleteFile(data);
    streaming::ServerTreeOptions options;
    options.version = "i";
    options.reslistDir = reslist;
    streaming::ServerTreeReport report;
    if (!streaming::PrepareServerTree(dir + "/release", dir + "/html", options, &report, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    bench::RunShell("rm -rf " + dir + "/release");
    // Everything an installation downloads: the packages, the table bundle and the client bundle.
    struct Served {
      std::string path;
      uint64_t size;
    };
    std::vector<Served> files;
    uint64_t installBytes = 0;
    {
      std::string listing;
      bench::RunShell("cd " + dir + "/html && find i client -type f -printf '%s %p\\n' | sort -k2", &listing);
      std::istringstream in(listing);
      Served f;
      while (in >> f.size >> f.path) {
        files.push_back(f);
        installBytes += f.size;
      }
    }
    // Peer: the bytes of all files cut into eight equal spans, one curl process per span (a span
    // crossing files asks each file for its part), each range written at its offset.
    auto installCurls = [&]() {
      bench::RunShell("rm -rf " + dir + "/peer/*");
      std::string script;
      for (const Served& f : files) {
        const std::string flat = std::to_string(&f - files.data());
        script += ": > " + dir + "/peer/" + flat + "; ";
      }
      const uint64_t span = (installBytes + 7) / 8;
      for (int w = 0; w < 8; ++w) {
        const uint64_t from = span * w, to = std::min(installBytes, span * (w + 1));
        script += "(";
        uint64_t at = 0;
        for (const Served& f : files) {
          const uint64_t first = std::max(from, at), last = std::min(to, at + f.size);
          if (first < last) {
            script += "curl -s -r " + std::to_string(first - at) + "-" + std::to_string(last - at - 1) + " " + ServerUrl(port) +
                      f.path + " | dd of=" + dir + "/peer/" + std::to_string(&f - files.data()) + " bs=1M seek=" +
                      std::to_string(first - at) + " oflag=seek_bytes conv=notrunc status=none; ";
          }
          at += f.size;
        }
        script += ") & ";
      }
      script += "wait";
      return bench::RunShell(script) == 0;
    };
    const char* command = std::getenv("LAUNCHER_BENCH_INSTALL_CMD");
    Milestones best;
    int round = 0;
    auto install = [&]() {
      const std::string game = dir + "/install" + std::to_string(round++);
      platform::MakeDirectories(game);
      Milestones m;
      const bool ok = command && *command ? CommandInstallation(command, game, port, &m)
                                          : BuiltInInstallation(game, port, &m);
      bench::RunShell("rm -rf " + game);
      if (ok && (best.complete < 0 || m.complete < best.complete)) best = m;
      return ok;
    };
    // The peer's files must be the served ones, byte for byte.
    auto peerRight = [&]() {
      std::string script;
      for (const Served& f : files) {
        script += "cmp -s " + dir + "/html/" + f.path + " " + dir + "/peer/" + std::to_string(&f - files.data()) +
                  " || exit 1; ";
      }
      return bench::RunShell(script) == 0;
    };
    double peerSeconds = 1e30;
    for (int i = 0; i < 2; ++i) {
      peerSeconds = std::min(peerSeconds, bench::BestSeconds(1, installCurls));
      if (!peerRight()) {
        std::fprintf(stderr, "the curls did not fetch the served files\n");
        return 1;
      }
      bench::BestSeconds(1, install);
    }
    std::printf("streaming installation from nginx on 127.0.0.1: %.1f MiB in %zu files (%s)\n",
                static_cast<double>(installBytes) / (1 << 20), files.size(),
                command && *command ? "the given installer" : "fetch manager run as the engine drives it");
    std::printf("  the game may be started after   %8.3f s\n", best.startable);
    std::printf("  complete (packages finalized)   %8.3f s  (%.1f MB/s)\n", best.complete,
                bench::MBps(installBytes, best.complete));
    std::printf("  8 ranged curl processes         %8.3f s  (%.1f MB/s)\n", peerSeconds, bench::MBps(installBytes, peerSeconds));
    std::printf("  complete / peer: %.2f (goal: at most 1.10); may be started / peer: %.2f\n",
                best.complete / peerSeconds, best.startable / peerSeconds);
  }

  bench::RunShell("kill -QUIT $(cat " + dir + "/nginx.pid) 2>/dev/null; sleep 0.5");
  bench::RunShell("rm -rf " + dir);
  return 0;
}
