// Tables from Java, through the natives, measured by programs in virtual machines of their own
// (java/TablePutBench.java, java/TableScanBench.java) and set against the same rows from C++.
//
//   tables-java/put    buffered puts of 100-byte rows, sent and acknowledged, to a table that keeps
//                      none of them
//   tables-java/scan   a scan of the made-up 100-byte rows of tables/scan into ToviResult objects

#include <string>

#include "bench/bench.h"
#include "tests/cluster/tables/table_control.h"

namespace tovi::fs::bench {
namespace {

constexpr uint32_t kValueBytes = 100;
constexpr uint64_t kGeneratedRows = 10'000'000;
constexpr int kScannedPerPass = 200000;

void MeasurePuts(Runner& runner, const test::TableControl& tables) {
  tables.Make("/puts");
  tables.Tune("/puts", {.discardRows = true});
  runner.Run({TOVI_JAVA, "-Djava.library.path=" + BuildPath(""), "-cp", TOVI_JAVA_CLASSPATH,
              "TablePutBench", "/puts"});
}

void MeasureScans(Runner& runner, const test::TableControl& tables) {
  tables.Make("/rows");
  tables.Tune("/rows", {.generatedRows = kGeneratedRows, .generatedValueBytes = kValueBytes});
  runner.Run({TOVI_JAVA, "-Djava.library.path=" + BuildPath(""), "-cp", TOVI_JAVA_CLASSPATH,
              "TableScanBench", "/rows", std::to_string(kGeneratedRows),
              std::to_string(kScannedPerPass)});
}

const Group group("tables-java", UnderCluster(), [](Runner& runner) {
  const test::ClusterControl cluster = test::ClusterControl::Attach();
  cluster.Tune({.record = false});
  const test::TableControl tables(cluster);
  if (runner.Wants("put")) MeasurePuts(runner, tables);
  if (runner.Wants("scan")) MeasureScans(runner, tables);
});

const Section section(Section::kJava, "tables from Java",
                      {
                          {"buffered puts of 100-byte rows", Figure::kRate, "tables-java/put",
                           "tables/put", AtLeast(0.4)},
                          {"buffered puts, memory", Figure::kPeakMemory, "tables-java/put"},
                          {"scan of 100-byte rows", Figure::kRate, "tables-java/scan",
                           "tables/scan", AtLeast(0.5)},
                      });

}  // namespace
}  // namespace tovi::fs::bench
