// Table puts from Java: the rows of tables/put, made as put objects and put through the natives by
// bench/java/TablePutBench.java, against a table that keeps none of them.
//
//   tables-java/put   buffered puts of 100-byte rows, sent and acknowledged

#include "bench/bench.h"
#include "tests/cluster/tables/table_control.h"

namespace tovi::fs::bench {
namespace {

const Group group("tables-java", UnderCluster(), [](Runner& runner) {
  if (!runner.Wants("put")) return;
  const test::ClusterControl cluster = test::ClusterControl::Attach();
  cluster.Tune({.record = false});
  const test::TableControl tables(cluster);
  tables.Make("/puts");
  tables.Tune("/puts", {.discardRows = true});
  runner.Run({TOVI_JAVA, "-Djava.library.path=" + BuildPath(""), "-cp", TOVI_JAVA_CLASSPATH,
              "TablePutBench", "/puts"});
});

const Section section(Section::kJava, "tables-java",
                      {
                          {"buffered puts of 100-byte rows", Figure::kRate, "tables-java/put",
                           "tables/put", AtLeast(0.4)},
                          {"buffered puts, memory", Figure::kPeakMemory, "tables-java/put"},
                      });

}  // namespace
}  // namespace tovi::fs::bench
