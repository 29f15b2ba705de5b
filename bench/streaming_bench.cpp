// Streaming fill: virtual packages (1 GiB of served packages by default) filled from an nginx on
// 127.0.0.1 by the eight fetch workers, every record's digest checked, against two peers fetching
// the same bytes: eight parallel ranged curl processes writing their ranges at their offsets into
// one file per package, and aria2c with eight connections per file. Then the latency of an
// on-demand read of an absent 1 MiB item while the eight workers are busy (median and worst of
// 50), against one curl of the same range on an idle server.
//
//   streaming_bench [MiB]          (or LAUNCHER_BENCH_MIB)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/StreamingHooks.h"
#include "package/PackageOps.h"
#include "platform/Socket.h"
#include "streaming/FetchManager.h"
#include "streaming/NetFSChannel.h"
#include "streaming/NetFSMgr.h"
#include "streaming/ServerTree.h"
#include "streaming/VDPK.h"

namespace {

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 1024);
  const std::string dir = bench::ScratchPath("streaming");
  platform::Env* env = platform::GetEnv();
  for (const char* sub : {"", "/conf", "/html", "/logs", "/tmp", "/trees", "/peer"}) env->CreateDirectory(dir + sub);

  // The release: three base packages of a third each, stored (records as they are), and a system
  // package holding 50 items of 1 MiB for the on-demand reads.
  std::printf("making %.0f MiB of packages...\n", static_cast<double>(size) / (1 << 20));
  std::fflush(stdout);
  const std::string data = dir + "/data.bin";
  if (!bench::WriteSystemFiles(data, size + (64 << 20))) return 1;
  packageops::Options store;
  store.store = true;
  const char* names[] = {"model", "animation", "map"};
  size_t items = 0;
  std::vector<streaming::ServedPackage> served;
  uint64_t servedBytes = 0;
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
  auto ours = [&](bool fast) {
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
      for (bool done = false; !done;) {
        done = true;
        for (auto& p : packages) done = done && p->IsComplete();
        peak = std::max(peak, CurrentKiB());
        if (!done) env->SleepMs(20);
      }
      rssBefore = before;
      rssPeak = peak;
      manager.Stop();
      for (auto& p : packages) ok = ok && p->Close();
    }
    bench::RunShell("rm -rf " + game);
    return ok;
  };

  const double curlSeconds = bench::BestSeconds(2, curls);
  const double ariaSeconds = bench::BestSeconds(2, aria);
  const double oursSeconds = bench::BestSeconds(2, [&] { return ours(true); });
  const long before = rssBefore, peak = rssPeak;
  const double oursDefaultSeconds = bench::BestSeconds(1, [&] { return ours(false); });
  bench::Report("fill from nginx on 127.0.0.1 (2 MiB runs)", servedBytes, "8 fetch workers", oursSeconds,
                "8 ranged curl processes", curlSeconds);
  bench::Report("fill from nginx on 127.0.0.1 (2 MiB runs)", servedBytes, "8 fetch workers", oursSeconds,
                "aria2c -x8 -s8", ariaSeconds);
  std::printf("  items: %zu, %.0f items/s (2 MiB runs), %.0f items/s and %.1f MB/s (300 KiB runs)\n", items,
              items / oursSeconds, items / oursDefaultSeconds, bench::MBps(servedBytes, oursDefaultSeconds));
  std::printf("  ratio to the faster peer: %.2f\n",
              bench::MBps(servedBytes, oursSeconds) / bench::MBps(servedBytes, std::min(curlSeconds, ariaSeconds)));
  std::printf("  resident memory: %.1f MiB before the fill, at most %.1f MiB while filling (sampled every 20 ms;\n"
              "  bound of the fill itself: 8 run buffers of 2 MiB, 8 HTTP receive buffers of 256 KiB, one\n"
              "  record buffer per record larger than a run, the tables of the open packages)\n",
              before / 1024.0, peak / 1024.0);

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

  bench::RunShell("kill -QUIT $(cat " + dir + "/nginx.pid) 2>/dev/null; sleep 0.5");
  bench::RunShell("rm -rf " + dir);
  return 0;
}
