// What happens in a group's own process.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "bench/bench.h"
#include "bench/harness/process.h"

namespace tovi::fs::bench {
namespace {

// Brings the kernel's high-water mark down to what is resident now, so an earlier case's peak is
// forgotten but memory still held counts.
void ResetPeakMemory() {
  constexpr char kResetPeak = '5';
  std::ofstream("/proc/self/clear_refs") << kResetPeak;
}

// The kernel gives the mark in units of 1024 bytes. If the entry is not found, the result is 0.
double PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word && word != "VmHWM:") continue;
  double kibibytes = 0;
  status >> kibibytes;
  return kibibytes * 1024;
}

// Keeps a sample of each repetition, and prints nothing.
class SampleCollector : public benchmark::BenchmarkReporter {
 public:
  explicit SampleCollector(const Workload& workload) : workload_(workload) {}

  // Returning false here would stop the run before any case.
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With several repetitions the library also reports aggregates such as the mean, which are
      // not samples.
      if (run.run_type != Run::RT_Iteration) continue;
      Require(!run.error_occurred, run.error_message);
      const auto passes = static_cast<double>(run.iterations);
      // Totals, not averages: 100 passes of 1 MiB each give 100 MiB, to go with the accumulated
      // times. The division comes later, in the table.
      samples_.push_back({.items = passes * workload_.items,
                          .bytes = passes * workload_.bytes,
                          .seconds = run.real_accumulated_time,
                          .cpuSeconds = run.cpu_accumulated_time,
                          .peakBytes = PeakMemory()});
    }
  }

  const std::vector<Sample>& Samples() const { return samples_; }

 private:
  const Workload workload_;
  std::vector<Sample> samples_;
};

}  // namespace

void Require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "Failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // Other threads may be in the middle of a case, so nothing is destroyed.
  std::_Exit(EXIT_FAILURE);
}

bool Runner::Wants(std::string_view name) const {
  return std::ranges::find(wanted_, name) != wanted_.end();
}

void Runner::Measure(const std::string& name, const Workload& workload,
                     const std::function<void(benchmark::State&)>& body) {
  if (!Wants(name)) return;

  auto* measurement = benchmark::RegisterBenchmark(name.c_str(), body);
  // Elapsed time decides how long a case runs, and CPU time covers the whole process, including
  // threads that the library under test has started.
  measurement->UseRealTime()->MeasureProcessCPUTime();
  measurement->Threads(workload.threads)->Repetitions(workload.repetitions);
  // The library accepts a fixed number of passes or a minimum time, but not both.
  if (workload.passes > 0) {
    measurement->Iterations(workload.passes);
  } else {
    measurement->MinTime(workload.seconds);
  }

  SampleCollector collector(workload);
  ResetPeakMemory();
  benchmark::RunSpecifiedBenchmarks(&collector, ".");
  // The pattern "." matches every registered case, so without this the next call would run this
  // one again.
  benchmark::ClearRegisteredBenchmarks();
  for (const Sample& sample : collector.Samples()) Report(name, sample);
}

void Runner::Report(const std::string& name, const Sample& sample) {
  // Without a file the group is being run by hand, as under a profiler.
  const char* path = std::getenv(kSamplesVariable);
  // Opened for appending each time, so that earlier samples stay, as do those from programs that
  // Run started.
  std::ofstream file(path != nullptr ? path : "/dev/stdout", std::ios::app);
  // The default of six digits would turn 2147483648 bytes into 2.14748e+09.
  file.precision(std::numeric_limits<double>::digits10);
  file << name << ' ' << sample.items << ' ' << sample.bytes << ' ' << sample.seconds << ' '
       << sample.cpuSeconds << ' ' << sample.peakBytes << std::endl;
  Require(file.good(), "writing a sample");
}

// The child inherits the environment, and with it the name of the samples file.
void Runner::Run(const Command& command) { Require(RunToEnd(command), command.front()); }

}  // namespace tovi::fs::bench
