// Rounds of several contenders measured in turn (so that a load on the machine that comes and
// goes during the run falls on all of them alike), and what each took: the median and spread of
// its wall times, the processor time it used (so how many cores it kept busy on average), and the
// machine's load average around the run. Native benchmarks only (Linux).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUtil.h"

namespace bench {

// Processor time (user and system) of this process and of the children it has waited for.
inline double ProcessorSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage;
    if (getrusage(who, &usage) != 0) continue;
    total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// The 1, 5 and 15 minute load averages ("?" where the system does not say).
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "?";
  return one + " " + five + " " + fifteen;
}

class Contender {
 public:
  explicit Contender(std::string name) : name_(std::move(name)) {}

  // Runs body once and keeps its wall and processor time; a body that fails ends the benchmark.
  template <typename Body>
  void Measure(Body body) {
    const double cpu = ProcessorSeconds();
    const double start = NowSeconds();
    if (!body()) {
      std::fprintf(stderr, "%s failed\n", name_.c_str());
      std::exit(1);
    }
    wall_.push_back(NowSeconds() - start);
    cpu_.push_back(ProcessorSeconds() - cpu);
  }
  // Adds a time measured by the caller (a part of a run, without processor time).
  void Add(double seconds) { wall_.push_back(seconds); }

  const std::string& name() const { return name_; }
  bool empty() const { return wall_.empty(); }
  double Median() const { return MedianOf(wall_); }
  double Min() const { return wall_.empty() ? 0 : *std::min_element(wall_.begin(), wall_.end()); }
  double Max() const { return wall_.empty() ? 0 : *std::max_element(wall_.begin(), wall_.end()); }
  // Cores kept busy on average: processor time over wall time, medians of the runs.
  double Cores() const {
    std::vector<double> cores;
    for (size_t i = 0; i < cpu_.size(); ++i) cores.push_back(wall_[i] > 0 ? cpu_[i] / wall_[i] : 0);
    return MedianOf(cores);
  }

  // The wall time of run i (in the order measured).
  double Run(size_t i) const { return wall_[i]; }
  size_t Runs() const { return wall_.size(); }

  // "name  median s (min-max, n runs)  cores"
  std::string Summary() const {
    char line[256];
    std::snprintf(line, sizeof line, "%-40s %7.3f s (%.3f-%.3f, %zu runs)  %4.1f cores", name_.c_str(), Median(), Min(),
                  Max(), wall_.size(), Cores());
    return line;
  }

 private:
  static double MedianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::string name_;
  std::vector<double> wall_, cpu_;
};

// Throughput of ours against peer, round by round (peer's time over ours in the same round):
// "median (min-max)". Rounds that only one of them ran are left out.
inline std::string PairedRatio(const Contender& peer, const Contender& ours) {
  std::vector<double> ratios;
  for (size_t i = 0; i < peer.Runs() && i < ours.Runs(); ++i) {
    if (ours.Run(i) > 0) ratios.push_back(peer.Run(i) / ours.Run(i));
  }
  if (ratios.empty()) return "-";
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median, ratios.front(), ratios.back());
  return text;
}

// One line on the machine: its hardware threads and the load averages now.
inline void PrintMachine(const char* when) {
  std::printf("  machine %s: %u hardware threads, load average %s\n", when, std::thread::hardware_concurrency(),
              LoadAverage().c_str());
}

}  // namespace bench
