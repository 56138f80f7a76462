// How to add to the table that `make bench` prints. A file in this folder declares Groups, which
// measure cases, and a Section, whose rows set those cases against their floors. It needs no
// mention anywhere else.
//
//   const Group secure("files-secure", UnderCluster({"--secure", "--remote"}), [](Runner& runner) {
//     const File file = OpenForReading();
//     runner.Measure("read", {.bytes = kCallBytes}, [&](benchmark::State& state) {
//       for (auto _ : state) Require(file.Read(kCallBytes), "a read");
//     });
//   });
//
//   const Section section(Section::kFiles, "files", {
//       {"read, encrypted", Figure::kThroughput, "files-secure/read", "files/read", AtLeast(0.5)},
//       {"read, encrypted", Figure::kCpuTime, "files-secure/read", "tcp/read"},
//   });
//
// Each group runs in a process of its own, one at a time, so it may start the library as it
// likes. A row may name the cases of any group; tcp_floor.cc has the shared floors.
//
// `tovi-bench [NAME...]` prints only the sections, or the rows of the groups, with those names, and
// measures only what they need.

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace tovi::fs::bench {

// A program and its arguments.
using Command = std::vector<std::string>;

// The path of `name` in the build folder.
std::string BuildPath(std::string_view name);

// Ends the group, whose rows then show as failed, unless `ok`. A figure for work that was not
// done would be worse than none.
void Require(bool ok, std::string_view what);

// What one case came to, in total over all its threads.
struct Sample {
  double items = 0;  // calls, rows, blocks: whatever times and rates are for
  double bytes = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // of the whole process, but not of its servers
  double peakBytes = 0;   // the most that the process had resident
};

// How a case is run, and what one pass of its loop stands for.
struct Workload {
  int64_t items = 1;
  int64_t bytes = 0;
  int threads = 1;     // each runs the body; see state.thread_index()
  int64_t passes = 0;  // for each thread; 0 takes as many as fill `seconds`
  double seconds = 0.2;
  int repetitions = 5;  // the fastest counts, as the one least disturbed
};

// Measures the cases of one group, in that group's process.
class Runner {
 public:
  explicit Runner(std::vector<std::string> wanted) : wanted_(std::move(wanted)) {}

  // Whether a row to be printed needs the case. For sparing a costly set-up.
  bool Wants(std::string_view name) const;

  // Times the loop in `body` now, if the case is wanted. `body` is called several times. A name
  // has no white space; measuring it again adds to its repetitions.
  void Measure(const std::string& name, const Workload& workload,
               const std::function<void(benchmark::State&)>& body);

  // Hands in a case that was measured some other way. Of several samples the fastest counts.
  void Report(const std::string& name, const Sample& sample);

  // Runs a program that measures cases itself, such as a JVM, and requires that it succeeds. It
  // appends a line for each sample to the file that TOVI_BENCH_SAMPLES names:
  //
  //   name items bytes seconds cpuSeconds peakBytes
  void Run(const Command& command);

 private:
  const std::vector<std::string> wanted_;
};

// The launcher for a group that needs a test cluster, started with `options`.
Command UnderCluster(const Command& options = {});

// Cases that share a process; rows call them "group/case". Define it at namespace scope.
struct Group {
  using Body = std::function<void(Runner&)>;

  Group(std::string name, Body body) : Group(std::move(name), {}, std::move(body)) {}
  // `launcher` goes in front of the process's command: UnderCluster(), or {"env", "NAME=value"}.
  Group(std::string name, Command launcher, Body body);

  static std::vector<const Group*>& All();

  const std::string name;
  const Command launcher;
  const Body body;
};

// What a row shows of its case, and of its floor.
enum class Figure {
  kThroughput,  // bytes a second
  kRate,        // items a second
  kTime,        // elapsed time for each item
  kCpuTime,     // CPU time for each item
  kCpuLoad,     // the share of one core in use
  kPeakMemory,
};

// A bound on a row's figure divided by its floor's.
struct Target {
  enum class Kind { kNone, kAtLeast, kAtMost };
  Kind kind = Kind::kNone;
  double ratio = 0;
};
constexpr Target AtLeast(double ratio) { return {Target::Kind::kAtLeast, ratio}; }
constexpr Target AtMost(double ratio) { return {Target::Kind::kAtMost, ratio}; }

struct Row {
  std::string label;
  Figure figure;
  std::string subject;     // "group/case"
  std::string floor = {};  // likewise; empty for none
  Target target = {};
};

// Rows under one heading. Define it at namespace scope.
struct Section {
  // Where it stands in the table; those in one place go by name.
  enum Place { kCommon, kRpc, kFiles, kTables, kBulkLoad, kJava, kScaling };

  Section(Place place, std::string name, std::vector<Row> rows);

  static std::vector<const Section*>& All();

  const Place place;
  const std::string name;
  const std::vector<Row> rows;
};

}  // namespace tovi::fs::bench
