// A streaming installation from an empty game folder, as a player gets it: the console launcher
// (launcher-cli --wait-complete) against nginx on 127.0.0.1 serving a release of 1 GiB by default
// prepared by the publisher's server-tree step. Measured: the time until "the game may be
// started" and until every package is complete (client bundle, table bundle, patch document,
// virtual packages, eight fetch workers with every record's digest checked, finalisation with
// every package flushed to the disk), against the time of eight parallel ranged curl processes
// fetching the same served packages into files at their offsets, once as they are and once with
// their files flushed to the disk as well. Ours and the two peers take turns, round by round, so
// that a change of the machine's load falls on all of them; medians, spreads and processor use
// are reported, with the phases of our run. Goal: complete within 1.1 times the peer's time.
//
//   streaming_run_bench [MiB]          (or LAUNCHER_BENCH_MIB)
//   LAUNCHER_BENCH_ROUNDS=n            rounds (5)
//   LAUNCHER_BENCH_TRACE=1             every line of the console launcher, with its time
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "bench/Rounds.h"
#include "package/PackageOps.h"
#include "platform/Socket.h"
#include "streaming/ServerTree.h"

#ifndef LAUNCHER_CLI_PATH
#define LAUNCHER_CLI_PATH "launcher-cli"
#endif
#ifndef LAUNCHER_SOURCE_DIR
#define LAUNCHER_SOURCE_DIR "."
#endif

namespace {

uint16_t FreePort() {
  auto s = platform::GetNetwork()->NewTcpSocket();
  if (!s || !s->Bind(platform::MakeIpv4(127, 0, 0, 1), 0)) return 0;
  return s->LocalPort();
}

// Items of 16 KiB to 1 MiB cut from the data file into tree/top.
uint64_t MakeTree(const std::string& data, uint64_t from, uint64_t bytes, const std::string& tree,
                  const std::string& top, uint32_t seed) {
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
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 1024);
  const std::string dir = bench::ScratchPath("streaming-run");
  platform::Env* env = platform::GetEnv();
  for (const char* sub : {"", "/conf", "/html", "/logs", "/tmp", "/release", "/peer"}) env->CreateDirectory(dir + sub);

  // The release: the program and its configuration, a small system package, and animation,
  // model and three map packages sharing the size (stored items, as packed media are).
  std::printf("making a release of %.0f MiB...\n", static_cast<double>(size) / (1 << 20));
  std::fflush(stdout);
  const std::string data = dir + "/data.bin";
  if (!bench::WriteSystemFiles(data, size + (2 << 20))) return 1;
  const std::string release = dir + "/release";
  platform::MakeDirectories(release + "/bin");
  platform::MakeDirectories(release + "/config");
  platform::MakeDirectories(release + "/data/map");
  bench::RunShell("head -c 1048576 " + data + " > " + release + "/bin/game.exe");
  std::ofstream(release + "/config/ClientCfg.xml") << "<root><item name=\"Windowed\" value=\"1\"/></root>\n";
  struct Part {
    const char* package;
    const char* top;
    double share;
  } parts[] = {{"data/system.cpk", "data/text", 0.01},      {"data/animation.cpk", "data/animation", 0.19},
               {"data/model.cpk", "data/model", 0.5},       {"data/map/s01.cpk", "data/map/s01", 0.1},
               {"data/map/s02.cpk", "data/map/s02", 0.1},   {"data/map/s03.cpk", "data/map/s03", 0.1}};
  packageops::Options store;
  store.store = true;
  uint64_t offset = 2 << 20;
  for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
    const uint64_t bytes = static_cast<uint64_t>(static_cast<double>(size) * parts[i].share);
    const std::string tree = dir + "/tree";
    MakeTree(data, offset, bytes, tree, parts[i].top, 11 + static_cast<uint32_t>(i));
    offset += bytes;
    std::string error;
    if (!packageops::CreatePackage(release + "/" + parts[i].package, tree, store, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    bench::RunShell("rm -rf " + tree);
  }
  env->DeleteFile(data);
  streaming::ServerTreeOptions options;
  options.version = "v";
  options.client = "client/client.cpk";
  streaming::ServerTreeReport report;
  std::string error;
  if (!streaming::PrepareServerTree(release, dir + "/html", options, &report, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bench::RunShell("rm -rf " + release);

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
  std::ofstream(dir + "/html/patchinfo.ini") << "[version]\r\nlatest_launch=1.0\r\nlatest_game=1.0\r\n[advertise]\r\npopad=0\r\n";
  std::ofstream(dir + "/html/serverinfo.xml") << "<servers/>\r\n";
  const std::string prefix = "-p " + dir + " -c " + dir + "/conf/nginx.conf -e " + dir + "/logs/error.log";
  if (bench::RunShell("nginx " + prefix + " 2>&1") != 0) {
    std::fprintf(stderr, "nginx did not start (is it installed? scripts/setup.sh)\n");
    return 1;
  }
  env->SleepMs(500);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The peer: eight curl processes, each fetching its eighth of every served package into the
  // file at its offset.
  std::vector<std::pair<std::string, uint64_t>> served;
  for (const std::string& p : report.packages) {
    uint64_t bytes = 0;
    std::string unix = p;
    for (char& c : unix) {
      if (c == '\\') c = '/';
    }
    auto f = env->OpenFile(dir + "/html/" + unix, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting);
    if (!f || !f->Size(&bytes)) return 1;
    served.emplace_back(unix, bytes);
  }
  uint64_t servedBytes = 0;
  for (const auto& s : served) servedBytes += s.second;
  // The peer's time counts from the first curl to the last byte in its file; with flush, until
  // the files are also on the disk (fdatasync of each), as the finished packages are. The files
  // of the previous turn go (and reach the disk) before the clock starts.
  std::string script, files;
  for (int w = 0; w < 8; ++w) {
    script += "(";
    for (size_t i = 0; i < served.size(); ++i) {
      const uint64_t part = served[i].second / 8, first = part * w;
      const uint64_t last = w == 7 ? served[i].second - 1 : first + part - 1;
      script += "curl -s -r " + std::to_string(first) + "-" + std::to_string(last) + " " + base + "/" +
                served[i].first + " | dd of=" + dir + "/peer/p" + std::to_string(i) + " bs=1M seek=" +
                std::to_string(first) + " oflag=seek_bytes conv=notrunc status=none; ";
      if (w == 0) files += " " + dir + "/peer/p" + std::to_string(i);
    }
    script += ") & ";
  }
  script += "wait";
  auto curls = [&](bench::Contender* c, bool flush) {
    bench::RunShell("rm -f " + dir + "/peer/*; sync");
    c->Measure([&] { return bench::RunShell(flush ? script + "; sync -d" + files : script) == 0; });
  };

  // Ours: an empty game folder with nothing but its settings, brought to complete. The phases are
  // read from the console launcher's lines as they come.
  bench::Contender peer("8 ranged curl processes (peer)"), peerFlushed("the same, files flushed to the disk"),
      ours("launcher-cli to complete"), playable("  the game may be started"),
      streamingAt("  client and tables done, streaming begins"), present("  every record present"),
      finished("  every package finalised");
  int run = 0;
  const bool trace = std::getenv("LAUNCHER_BENCH_TRACE") != nullptr;
  auto streamingRun = [&]() {
    const std::string game = dir + "/game" + std::to_string(run++);
    platform::MakeDirectories(game + "/launcher");
    bench::RunShell(std::string("cp ") + LAUNCHER_SOURCE_DIR + "/scripts/demo/launcher_table.xml " + game + "/launcher/");
    std::ofstream(game + "/launcher/launcher.ini")
        << "[Launcher]\r\nPatchInfo=" << base << "/patchinfo.ini\r\nServerInfo=" << base
        << "/serverinfo.xml\r\nGameExe=bin\\game.exe\r\nGameConfig=config\\ClientCfg.xml\r\nLocalLauncher=1.0\r\n"
        << "LocalGame=1.0\r\nVPackage=1\r\nVPackageUrl=127.0.0.1\r\nVPackagePort=" << port
        << "\r\nVPackageVersion=v\r\nVPKClient=client/client.cpk\r\nVSpeed=2000000\r\n";
    bench::RunShell("sync");
    double atPlayable = 0, atStreaming = 0, atPresent = 0, atFinished = 0;
    ours.Measure([&] {
      const double start = bench::NowSeconds();
      FILE* pipe = popen((std::string(LAUNCHER_CLI_PATH) + " --root " + game +
                          " --wait-complete --non-interactive --statistics-host 127.0.0.1:9 2>&1")
                             .c_str(),
                         "r");
      if (!pipe) return false;
      char line[4096];
      bool complete = false;
      int stage102 = 0;
      while (std::fgets(line, sizeof line, pipe)) {
        const std::string text = line;
        const double now = bench::NowSeconds() - start;
        if (trace) std::printf("  [%8.3f] %s", now, line);
        if (atStreaming == 0 && text.find("streaming installation") != std::string::npos) atStreaming = now;
        if (atPlayable == 0 && text.find("game may be started") != std::string::npos) atPlayable = now;
        // The first stage 102: every record is present. The second one ends the run, once every
        // package is finalised.
        if (text.find("stage 102") != std::string::npos) {
          if (++stage102 == 1) atPresent = now;
          else atFinished = now;
        }
        if (text.find("the installation is complete") != std::string::npos) complete = true;
      }
      return pclose(pipe) == 0 && complete;
    });
    playable.Add(atPlayable);
    streamingAt.Add(atStreaming);
    present.Add(atPresent);
    finished.Add(atFinished);
    bench::RunShell("rm -rf " + game);
  };

  const char* roundsText = std::getenv("LAUNCHER_BENCH_ROUNDS");
  const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
  bench::PrintMachine("before");
  // Alternating, so that a change of the machine's load falls on all three alike.
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 3; ++side) {
      switch ((side + r) % 3) {
        case 0: curls(&peer, false); break;
        case 1: curls(&peerFlushed, true); break;
        default: streamingRun(); break;
      }
    }
  }
  bench::PrintMachine("after");
  bench::Report("streaming installation from an empty folder (nginx on 127.0.0.1)", servedBytes,
                "launcher-cli to complete", ours.Median(), "8 ranged curl processes", peer.Median());
  std::printf("  %-40s %7s   %-22s\n", "", "median", "(spread, runs)  cores");
  for (const bench::Contender* c : {&peer, &peerFlushed, &ours}) std::printf("  %s\n", c->Summary().c_str());
  std::printf("  phases of our run (seconds from its start):\n");
  for (const bench::Contender* c : {&streamingAt, &playable, &present, &finished}) {
    std::printf("  %-40s %7.3f s (%.3f-%.3f)\n", c->name().c_str(), c->Median(), c->Min(), c->Max());
  }
  std::printf("  complete = %.2f times the peer's time (goal: at most 1.10); %.2f times the flushed peer's\n",
              ours.Median() / peer.Median(), ours.Median() / peerFlushed.Median());
  bench::RunShell("nginx " + prefix + " -s stop 2>&1");
  bench::RunShell("rm -rf " + dir);
  return 0;
}
