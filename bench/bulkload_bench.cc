// Bulk loads into the test cluster, whose table takes the spills without reading them, so that only
// the loader, its file writes and the import calls are measured.
//
//   bulkload/full   a full load of 1 KiB rows

#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "fs/bulkload/bulkloader.h"
#include "fs/client/client.h"
#include "fs/client/process/startup.h"
#include "fs/security/clusterconf.h"
#include "fs/table/dbclient.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "tests/cluster/tables/table_control.h"

namespace tovi::fs::bench {
namespace {

// The size of a value before it is encoded. Throughput is worked out from this figure, not from
// the encoded length.
constexpr size_t kValueBytes = 1024;
constexpr int kRowsPerPass = 32768;  // 32 MiB

// The encoded family of each row, made once: a load copies what it is given.
std::string EncodedFamily() {
  std::string out;
  RowColEncoder encoder;
  // The lambda captures nothing: the string to fill reaches it as `arg`, and appending keeps the
  // output whole if it comes in several pieces.
  encoder.Init([](void* arg, const char* bytes,
                  size_t len) { static_cast<std::string*>(arg)->append(bytes, len); },
               &out);
  (void)encoder.PutColumn("c");
  (void)encoder.PutValue(1, true);
  (void)encoder.PutBinary(std::string(kValueBytes, 'v'));
  return out;
}

const Group group("bulkload", UnderCluster(), [](Runner& runner) {
  const test::ClusterControl cluster = test::ClusterControl::Attach();
  cluster.Tune({.record = false});
  const test::TableControl tables(cluster);
  tables.Make("/load", {.bulkLoad = true});
  tables.Tune("/load", {.discardRows = true});

  Require(InitializeClient({.memPoolSize = 2560, .numWriterThreads = 4}) == 0, "start-up");
  std::vector<ClusterConfEntry> clusters;
  // `clusters` is not used further on. The call is made for its effect on the library, which
  // learns from the file whether the cluster is secure.
  Require(ReadClusterList(ClusterConfLocation(), &clusters) == 0, "the clusters file");
  int err = 0;
  const std::unique_ptr<TovClient> client = TovClient::GetClient(
      {.clusterName = cluster.Name(), .dudaIps = cluster.DudaAddresses()}, &err);
  Require(client != nullptr, "a client");
  InodeRef table = TableClient::Of(*client).OpenTable("/load", &err);
  Require(table != nullptr, "opening the table");

  const std::string family = EncodedFamily();
  // Filled in once, outside the timed loop, which then changes only the key.
  BulkLoadRow row;
  row.nFam = 1;
  row.famInfos[0] = {.id = 1, .len = int(family.size()), .data = family, .timeRange = {1, 1}};
  // Lives outside the body because Measure calls that several times. The count runs on through all
  // passes and repetitions, so no number is used for two rows.
  uint64_t next = 0;
  runner.Measure("full", {.items = kRowsPerPass, .bytes = int64_t(kRowsPerPass * kValueBytes)},
                 [&](benchmark::State& state) {
                   for (auto _ : state) {
                     // A new loader for each pass, with its start and its finish inside the timed
                     // loop, so the figure is for whole loads and not just for appending rows.
                     BulkLoader loader;
                     Require(loader.Init(*client, *table) == 0, "starting a load");
                     for (int i = 0; i < kRowsPerPass; ++i) {
                       const std::string key = test::GeneratedKey(next++);
                       row.key = key;
                       Require(loader.AppendRow(row) == 0, "a row");
                     }
                     Require(loader.FinishBulkLoad() == 0, "the load");
                   }
                 });
});

// The floor comes from another group, so printing this section also runs the "files" group for its
// write case. If that writes 1000 MB/s, the load has to reach 400 MB/s.
const Section section(Section::kBulkLoad, "bulk loads",
                      {
                          {"full load of 1 KiB rows", Figure::kThroughput, "bulkload/full",
                           "files/write", AtLeast(0.4)},
                          {"full load, memory", Figure::kPeakMemory, "bulkload/full"},
                      });

}  // namespace
}  // namespace tovi::fs::bench
