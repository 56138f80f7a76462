// The table client against the test cluster, whose table keeps no rows for the puts and makes up
// those that are read, so that only the client and the wire are measured.
//
//   tables/put    buffered puts of 100-byte rows, sent and acknowledged
//   tables/scan   a scan of 100-byte rows
//   tables/put-N, scan-N
//                 the same from N threads at once (2, 4 or 8)
//   tables/long   ten million of each, for the memory that they take
//   tables/get    one row
//   tables/stat   a small call to the same server, with no rows in it

#include <atomic>
#include <memory>
#include <string>

#include "bench/bench.h"
#include "fs/client/client.h"
#include "fs/client/process/startup.h"
#include "fs/common/arena.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/security/clusterconf.h"
#include "fs/table/dbclient.h"
#include "fs/table/row_info.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "fs/table/scanner.h"
#include "fs/table/table.h"
#include "tests/cluster/tables/table_control.h"

namespace tovi::fs::bench {
namespace {

// Measures the table client in one group that opens a table to put to and a table to read from,
// then runs its cases on them in turn. The cases share the client, both tables, one value string
// and one row owner. Puts go through the table's buffers and are judged after a flush, by the
// owner's flag, while scans draw batches until they have their rows. The single get is paired with
// a call that reads no rows, so that their ratio shows what the row adds.
constexpr size_t kValueBytes = 100;
constexpr int kPutsPerPass = 20000;
constexpr uint64_t kGeneratedRows = 10'000'000;
constexpr int kScannedPerPass = 200000;

// Keeps of each report only whether a row failed. The flag is atomic because the putting threads
// share one owner, and it is not cleared, so a failure in one pass fails the later checks too.
class Discarded final : public RowOwner {
 public:
  void Report(Table&, std::span<const std::unique_ptr<RowInfo>>, int result) override {
    if (result != 0) failures_ = true;
  }
  std::atomic<bool> failures_ = false;
};

// Key, then family 1 with the one column "c".
class BenchRow final : public CellRow {
 public:
  // The value is held by reference: the string has to outlive the row, which may still wait in a
  // buffer after PutRow returns.
  BenchRow(RowOwner& owner, std::string key, const std::string& value)
      : CellRow(owner, key.size() + value.size() + 16, std::move(key)), value_(value) {}

 private:
  int EncodeCells(CompressedRow* header, RowColEncoder& encoder) override {
    encoder.Reset();
    (void)encoder.PutColumn("c");
    (void)encoder.PutValue(1, true);
    (void)encoder.PutBinary(value_);
    FamilyValueIndex* family = header->add_families();
    family->set_id(1);
    // Read after the last Put, so that the length covers the whole encoded cell.
    family->set_length(encoder.BlockBytes());
    return 0;
  }

  const std::string& value_;
};

const Group group("tables", UnderCluster(), [](Runner& runner) {
  const test::ClusterControl cluster = test::ClusterControl::Attach();
  cluster.Tune({.record = false});
  const test::TableControl tables(cluster);
  tables.Make("/puts");
  tables.Tune("/puts", {.discardRows = true});
  tables.Make("/rows");
  tables.Tune("/rows", {.generatedRows = kGeneratedRows, .generatedValueBytes = kValueBytes});

  Require(InitializeClient({.memPoolSize = 2560, .numWriterThreads = 4}) == 0, "start-up");
  std::vector<ClusterConfEntry> clusters;
  Require(ReadClusterList(ClusterConfLocation(), &clusters) == 0, "the clusters file");
  int err = 0;
  const std::unique_ptr<TovClient> client = TovClient::GetClient(
      {.clusterName = cluster.Name(), .dudaIps = cluster.DudaAddresses()}, &err);
  Require(client != nullptr, "a client");
  TableClient& tableClient = TableClient::Of(*client);
  InodeRef puts = tableClient.OpenTable("/puts", &err);
  InodeRef rows = tableClient.OpenTable("/rows", &err);
  // Both opens write to the same err, so it is the pointers that tell whether each one worked.
  Require(puts != nullptr && rows != nullptr, "opening the tables");
  Table& putTable = Table::Of(*puts);
  Table& rowTable = Table::Of(*rows);

  Discarded owner;
  const std::string value(kValueBytes, 'v');
  // Each thread puts rows of its own keys, and scans from a start of its own.
  const auto measurePuts = [&](const std::string& name, int threads) {
    runner.Measure(
        name, {.items = kPutsPerPass, .bytes = kPutsPerPass * kValueBytes, .threads = threads},
        [&](benchmark::State& state) {
          // Thread 3 begins at key 3,000,000,000. The ranges stay apart until a thread has put a
          // billion rows, which takes 50,000 passes of 20,000.
          uint64_t next = uint64_t{1'000'000'000} * state.thread_index();
          for (auto _ : state) {
            for (int i = 0; i < kPutsPerPass; ++i) {
              Require(putTable.puts().PutRow(std::make_unique<BenchRow>(
                          owner, test::GeneratedKey(next++), value)) == 0,
                      "a put");
            }
            // The flush is part of the timed pass, and the flag is read after it: checked earlier,
            // it could miss rows that were still in the buffers.
            Require(putTable.puts().FlushPutBuffers() == 0 && !owner.failures_, "the puts");
          }
        });
  };
  const auto measureScans = [&](const std::string& name, int threads) {
    runner.Measure(
        name,
        {.items = kScannedPerPass, .bytes = kScannedPerPass * kValueBytes, .threads = threads},
        [&](benchmark::State& state) {
          // A start below 9,800,000 leaves a full pass of 200,000 rows before the table ends. The
          // threads begin 1,225,000 rows apart, the eighth at 8,575,000. Thread 1 climbs to
          // 9,625,000, and its next start, 9,825,000, wraps to 25,000. More than eight threads
          // would need a smaller stride.
          constexpr uint64_t kStarts = kGeneratedRows - kScannedPerPass;
          uint64_t start = kStarts / 8 * state.thread_index();
          std::vector<ScannedRow> batch(1000);
          for (auto _ : state) {
            Scanner scanner;
            Require(scanner.Init(rowTable, test::GeneratedKey(start), {}, {}, false) == 0,
                    "a scan");
            size_t got = 0;
            for (int seen = 0; seen < kScannedPerPass; seen += static_cast<int>(got)) {
              // An empty batch has to fail here, since it would add nothing to the count and the
              // loop would not end.
              Require(scanner.Next(batch, &got) == 0 && got > 0, "scanned rows");
              scanner.ClearOldBuffer();
            }
            start = (start + kScannedPerPass) % kStarts;
          }
        });
  };
  // The names are keys for the rows of results: "put-" with 4 gives the tables/put-4 that the
  // scaling section sets against tables/put. A case renamed here leaves such a row without a
  // sample.
  measurePuts("put", 1);
  measureScans("scan", 1);
  for (const int threads : {2, 4, 8}) {
    measurePuts("put-" + std::to_string(threads), threads);
    measureScans("scan-" + std::to_string(threads), threads);
  }

  // Neither the puts nor the scan may keep what they are done with.
  runner.Measure(
      "long", {.items = 2 * kGeneratedRows, .passes = 1, .repetitions = 1},
      [&](benchmark::State& state) {
        for (auto _ : state) {
          for (uint64_t i = 0; i < kGeneratedRows; ++i) {
            Require(putTable.puts().PutRow(
                        std::make_unique<BenchRow>(owner, test::GeneratedKey(i), value)) == 0,
                    "a put");
          }
          Require(putTable.puts().FlushPutBuffers() == 0 && !owner.failures_, "the puts");
          Scanner scanner;
          Require(scanner.Init(rowTable, {}, {}, {}, false) == 0, "a scan");
          std::vector<ScannedRow> batch(1000);
          uint64_t seen = 0;
          // The initial 1 only lets the loop start and is not counted, because got is added after
          // Next has replaced it. With full batches that makes 10,000 rounds of 1,000 rows and a
          // last, empty one that adds 0 and ends the loop.
          for (size_t got = 1; got > 0; seen += got) {
            Require(scanner.Next(batch, &got) == 0, "scanned rows");
            scanner.ClearOldBuffer();
          }
          Require(seen == kGeneratedRows, "every row");
        }
      });

  TabletEntry tablet;
  // Looked up once, outside the timing, and used for every get whatever its key, so the gets rely
  // on this one tablet holding all the generated rows.
  Require(rowTable.tablets().GetTabletEntry(test::GeneratedKey(0), &tablet) == 0, "the tablet");
  runner.Measure("get", {}, [&](benchmark::State& state) {
    GetRequest request;
    request.set_schemaversion(rowTable.schema().schemaVersion());
    GetRequest::Row* row = request.add_keys();
    uint64_t key = 0;
    for (auto _ : state) {
      row->set_key(test::GeneratedKey(key++ % kGeneratedRows));
      // Made anew for each get, so that replies do not pile up over the passes; the request is
      // reused and only its key changes.
      GetResponse response;
      StringRef data;
      Arena arena;
      // The row's status is looked at only if the call succeeded, as otherwise there may be no row
      // in the response.
      Require(
          tableClient.DBGetRPC(rowTable, tablet.fid_, &request, &response, &data, &arena) == 0 &&
              response.rows(0).row_status() == 0,
          "a get");
    }
  });
  runner.Measure("stat", {}, [&](benchmark::State& state) {
    for (auto _ : state) {
      TabletStatResponse response;
      Require(tableClient.TabletStat(tablet.fid_, &response) == 0, "a tablet's statistics");
    }
  });
  // Close takes the inodes over, so putTable and rowTable must not be used from here on.
  Require(client->Close(std::move(puts)) == 0 && client->Close(std::move(rows)) == 0, "closing");
});

// The rates count rows, not passes: if tcp/small made 40,000 round trips a second, a factor of 25
// would ask for 1,000,000 puts a second.
const Section section(
    Section::kTables, "tables",
    {
        {"buffered puts of 100-byte rows", Figure::kRate, "tables/put", "tcp/small", AtLeast(25)},
        {"buffered puts, memory", Figure::kPeakMemory, "tables/put"},
        {"scan of 100-byte rows", Figure::kRate, "tables/scan", "tcp/small", AtLeast(50)},
        {"scan, memory", Figure::kPeakMemory, "tables/scan"},
        {"ten million puts and a scan, memory", Figure::kPeakMemory, "tables/long"},
        {"single get", Figure::kTime, "tables/get", "tables/stat", AtMost(1.2)},
        {"single get", Figure::kTime, "tables/get", "tcp/small"},
    });

}  // namespace
}  // namespace tovi::fs::bench
