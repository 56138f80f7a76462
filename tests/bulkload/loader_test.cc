#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "fs/bulkload/bulkloader.h"
#include "fs/client/cache/inode.h"
#include "fs/common/thread.h"
#include "fs/proto/dbimport.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "fs/table/schema_cache.h"
#include "fs/table/table.h"
#include "tests/cluster/tables/table_control.h"
#include "tests/fixture/client_fixture.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAreArray;

// Rows with one cell in each family that they name, encoded as the table client encodes them.
class Rows {
 public:
  // Row `i` has the key GeneratedKey(i) and a value of `valueBytes` in each family.
  TableCell Cell(uint64_t i, int32_t family) const {
    std::string value(valueBytes, char('a' + (i + uint64_t(family)) % 26));
    value.replace(0, 4, std::to_string(i % 10000));
    return {.row = GeneratedKey(i),
            .family = family,
            .column = "c",
            .version = int64_t(1000 + i),
            .value = value};
  }

  // Fills `row`; its bytes stay valid until the next call.
  void Fill(uint64_t i, BulkLoadRow* row) {
    key_ = GeneratedKey(i);
    row->key = key_;
    row->nFam = int(families.size());
    for (size_t f = 0; f < families.size(); ++f) {
      const TableCell cell = Cell(i, families[f]);
      std::string& out = encoded_[f];
      out.clear();
      RowColEncoder encoder;
      encoder.Init([](void* arg, const char* bytes,
                      size_t len) { static_cast<std::string*>(arg)->append(bytes, len); },
                   &out);
      (void)encoder.PutColumn(cell.column);
      (void)encoder.PutValue(cell.version, true);
      (void)encoder.PutBinary(cell.value);
      row->famInfos[f] = {.id = families[f],
                          .len = int(out.size()),
                          .data = out,
                          .timeRange = {cell.version, cell.version}};
    }
  }

  std::vector<TableCell> Expected(uint64_t n) const {
    std::vector<TableCell> cells;
    for (uint64_t i = 0; i < n; ++i) {
      for (int32_t family : families) cells.push_back(Cell(i, family));
    }
    return cells;
  }

  std::vector<int32_t> families = {1, 2, 3};
  size_t valueBytes = 1000;

 private:
  std::string key_;
  std::string encoded_[BulkLoadRow::kMaxFamilies];
};

class Loader : public ClientFixture {
 protected:
  void SetUp() override { Start(); }

  // A plain, a compressed and an in-memory family, over three tablets.
  void MakeTable(bool bulkLoad) {
    TableControl(cluster()).Make("/t", {.families = {{.name = "plain"},
                                                     {.name = "packed", .codec = FCT_LZ4},
                                                     {.name = "memory", .inMemory = true}},
                                        .splitKeys = {GeneratedKey(1500), GeneratedKey(4000)},
                                        .bulkLoad = bulkLoad});
    int err = 0;
    table_ = TableClient::Of(client()).OpenTable("/t", &err);
    ASSERT_EQ(err, 0);
  }

  int Init() { return loader_.Init(client(), *table_); }

  // Appends rows [from, to); the first error, if any.
  int Append(uint64_t from, uint64_t to) { return AppendTo(loader_, from, to); }
  int AppendTo(BulkLoader& loader, uint64_t from, uint64_t to) {
    BulkLoadRow row;
    for (uint64_t i = from; i < to; ++i) {
      rows_.Fill(i, &row);
      if (int err = loader.AppendRow(row); err != 0) return err;
    }
    return 0;
  }

  std::vector<TableCell> Stored() const { return TableControl(cluster()).Cells("/t"); }

  Rows rows_;
  InodeRef table_;
  BulkLoader loader_;
};

// About 3 KiB a row: 6,000 rows are some 18 MiB, so several spills for each tablet.
constexpr uint64_t kRows = 6000;

// The answer of one segment of an import call.
struct SegmentAnswer {
  int status = 0;
  std::optional<std::string> splitKey = {};
};

ImportSegmentResponse SegmentReply(int status, const std::vector<SegmentAnswer>& segments) {
  ImportSegmentResponse reply;
  reply.set_status(status);
  for (const SegmentAnswer& answer : segments) {
    ImportSegmentStatus& segment = *reply.add_segments();
    segment.set_status(answer.status);
    if (answer.splitKey) segment.set_splitkey(*answer.splitKey);
  }
  return reply;
}

TEST_F(Loader, FullLoadOfManySpillsScansBackExactly) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(loader_.NumWorkerThreads(), 1u);
  // The first import is held until all the other spills wait, so that the worker finds those of
  // one tablet together however the threads are scheduled.
  cluster().On(ImportSegmentProc).Times(1).Stall();
  ASSERT_EQ(Append(0, kRows), 0);
  ASSERT_TRUE(Eventually([&] { return cluster().Count(ImportSegmentProc) > 0; }));
  cluster().Release();
  ASSERT_EQ(loader_.FinishBulkLoad(), 0);
  EXPECT_THAT(Stored(), ElementsAreArray(rows_.Expected(kRows)));

  // Spills of one tablet share a call; only the load's first spill says it is the first.
  auto imports = cluster().Requests<ImportSegmentRequest>(ImportSegmentProc);
  ASSERT_FALSE(imports.empty());
  int firsts = 0;
  size_t segments = 0;
  for (const auto& call : imports) {
    segments += size_t(call.request.segments_size());
    for (const ImportSegment& segment : call.request.segments()) firsts += segment.isfirstsegment();
  }
  EXPECT_GT(segments, 6u);
  EXPECT_LT(imports.size(), segments);
  EXPECT_EQ(firsts, 1);
  EXPECT_TRUE(imports.front().request.segments(0).isfirstsegment());
}

TEST_F(Loader, IncrementalLoadFillsEachPartition) {
  MakeTable(false);
  TableControl(cluster()).SplitPartition("/t", GeneratedKey(700));
  TableControl(cluster()).SplitPartition("/t", GeneratedKey(5000));
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(loader_.NumWorkerThreads(), 2u);
  EXPECT_EQ(loader_.MaxFlushPendingListSize(), 2u);
  ASSERT_EQ(Append(0, kRows), 0);
  ASSERT_EQ(loader_.FinishBulkLoad(), 0);
  EXPECT_THAT(Stored(), ElementsAreArray(rows_.Expected(kRows)));
  // One bucket for each partition: five of them over the three tablets.
  EXPECT_EQ(cluster().Count(ImportBucketProc), 5u);
}

TEST_F(Loader, RowsArriveOnceWhenTabletsSplitAndMoveDuringTheLoad) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  cluster().On(ImportSegmentProc).Times(1).Stall();
  ASSERT_EQ(Append(0, kRows), 0);
  std::atomic<int> result{-1};
  std::thread finish([&] { result = loader_.FinishBulkLoad(); });
  while (cluster().Count(ImportSegmentProc) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  TableControl tables(cluster());
  ASSERT_TRUE(tables.Split("/t", GeneratedKey(700)));
  ASSERT_TRUE(tables.Split("/t", GeneratedKey(4500)));
  const FidMsg moved = tables.Move("/t", GeneratedKey(2000));
  cluster().Release();
  finish.join();
  ASSERT_EQ(result, 0);
  EXPECT_THAT(Stored(), ElementsAreArray(rows_.Expected(kRows)));
  EXPECT_EQ(tables.RowsAccepted("/t"), kRows);

  // Every tablet, the new and the moved ones too, was sent its spills.
  std::vector<FidMsg> sentTo;
  for (const auto& call : cluster().Requests<ImportSegmentRequest>(ImportSegmentProc)) {
    sentTo.push_back(call.request.tablet());
  }
  for (const TabletState& tablet : tables.TabletsOf("/t")) {
    EXPECT_THAT(sentTo, testing::Contains(IsFid(tablet.fid))) << tablet.startKey;
  }
  EXPECT_THAT(sentTo, testing::Contains(IsFid(moved)));
}

TEST_F(Loader, BucketsSplitWhenTheirPartitionSplitsDuringTheLoad) {
  MakeTable(false);
  ASSERT_EQ(Init(), 0);
  cluster().On(ImportBucketProc).Times(1).Stall();
  ASSERT_EQ(Append(0, kRows), 0);
  std::atomic<int> result{-1};
  std::thread finish([&] { result = loader_.FinishBulkLoad(); });
  while (cluster().Count(ImportBucketProc) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Inside the first bucket, which is the one held, and inside a later one.
  TableControl(cluster()).SplitPartition("/t", GeneratedKey(300));
  TableControl(cluster()).SplitPartition("/t", GeneratedKey(5500));
  cluster().Release();
  finish.join();
  ASSERT_EQ(result, 0);
  EXPECT_THAT(Stored(), ElementsAreArray(rows_.Expected(kRows)));
  EXPECT_EQ(TableControl(cluster()).RowsAccepted("/t"), kRows);
}

TEST_F(Loader, QueueSizeSetsWorkersAndWaitingSpills) {
  struct Case {
    bool bulkLoad;
    uint32_t queueBytes;
    uint32_t workers;
    uint32_t waiting;
  } cases[] = {
      {true, 0, 8, 64},
      {true, 64u << 20, 1, 64},
      {false, 64u << 20, 1, 1},
      {false, 32u << 20, 1, 1},      // below one unit
      {false, 0xFFFFFFFFu, 32, 63},  // more workers than a loader has
  };
  TableControl(cluster()).Make("/full", {.bulkLoad = true});
  TableControl(cluster()).Make("/incr", {.bulkLoad = false});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bulkLoad << " " << c.queueBytes);
    int err = 0;
    InodeRef table = TableClient::Of(client()).OpenTable(c.bulkLoad ? "/full" : "/incr", &err);
    ASSERT_EQ(err, 0);
    BulkLoadSettings::BLQueueSizeMB = c.queueBytes;
    BulkLoader loader;
    ASSERT_EQ(loader.Init(client(), *table), 0);
    EXPECT_EQ(loader.NumWorkerThreads(), c.workers);
    EXPECT_EQ(loader.MaxFlushPendingListSize(), c.waiting);
    EXPECT_EQ(loader.Init(client(), *table), EINVAL);  // only once
    EXPECT_EQ(loader.FinishBulkLoad(), 0);
  }
  BulkLoadSettings::BLQueueSizeMB = 128u << 20;
}

TEST_F(Loader, OutOfOrderAndUnknownFamiliesFailTheLoad) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(Append(0, 10), 0);
  BulkLoadRow row;
  rows_.Fill(9, &row);
  EXPECT_EQ(loader_.AppendRow(row), EINVAL);  // a repeated key
  rows_.Fill(20, &row);
  EXPECT_EQ(loader_.AppendRow(row), 0);  // taken without effect
  EXPECT_EQ(loader_.FinishBulkLoad(), EINVAL);
  EXPECT_EQ(cluster().Count(ImportSegmentProc), 0u);
}

TEST_F(Loader, RowsWithBadFamiliesAreRefused) {
  MakeTable(true);
  struct Case {
    const char* what;
    std::vector<int32_t> families;
  } cases[] = {{"unknown", {1, 9}}, {"repeated", {2, 2}}};
  for (const Case& c : cases) {
    BulkLoader loader;
    ASSERT_EQ(loader.Init(client(), *table_), 0);
    rows_.families = c.families;
    BulkLoadRow row;
    rows_.Fill(0, &row);
    EXPECT_EQ(loader.AppendRow(row), EINVAL) << c.what;
    EXPECT_EQ(loader.FinishBulkLoad(), EINVAL) << c.what;
  }
}

TEST_F(Loader, AProperPrefixIsOutOfOrderAndAnExtensionIsNot) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  BulkLoadRow row;
  rows_.Fill(0, &row);
  std::string key = std::string(row.key) + "x";
  row.key = key;
  ASSERT_EQ(loader_.AppendRow(row), 0);
  key += "y";
  row.key = key;
  ASSERT_EQ(loader_.AppendRow(row), 0);
  key.pop_back();
  row.key = key;
  EXPECT_EQ(loader_.AppendRow(row), EINVAL);
  EXPECT_EQ(loader_.FinishBulkLoad(), EINVAL);
}

TEST_F(Loader, FinishingAnEmptyLoadSendsNothing) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(loader_.FinishBulkLoad(), 0);
  EXPECT_EQ(cluster().Count(ImportSegmentProc), 0u);
}

TEST_F(Loader, AFailedSpillWriteFailsTheLoad) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  cluster().On(FileWriteProc).Always().Fail(EIO);
  cluster().On(FileWriteMCProc).Always().Fail(EIO);
  ASSERT_EQ(Append(0, 100), 0);
  EXPECT_NE(loader_.FinishBulkLoad(), 0);
  EXPECT_EQ(cluster().Count(ImportSegmentProc), 0u);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Loader, AShortStatusListFailsTheLoad) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  ImportSegmentResponse reply;
  reply.set_status(0);
  cluster().On(ImportSegmentProc).Reply(reply);
  ASSERT_EQ(Append(0, 10), 0);
  EXPECT_EQ(loader_.FinishBulkLoad(), EPROTO);
}

TEST_F(Loader, ARefusedSpillFailsTheLoad) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  ImportSegmentResponse reply;
  reply.set_status(0);
  reply.add_segments()->set_status(EACCES);
  cluster().On(ImportSegmentProc).Reply(reply);
  ASSERT_EQ(Append(0, 10), 0);
  EXPECT_EQ(loader_.FinishBulkLoad(), EACCES);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Loader, StalledImportsBlockTheAppenderUntilAnError) {
  BulkLoadSettings::BLQueueSizeMB = 64u << 20;  // one worker, one waiting spill
  MakeTable(false);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(loader_.NumWorkerThreads(), 1u);
  cluster().On(ImportBucketProc).Stall();
  rows_.families = {1};
  rows_.valueBytes = 64 * 1024;
  std::atomic<uint64_t> appended{0};
  std::atomic<int> result{-1};
  std::thread appender([&] {
    BulkLoadRow row;
    uint64_t i = 0;
    for (; i < 100000 && loader_.GetSavedError() == 0; ++i) {
      rows_.Fill(i, &row);
      if (loader_.AppendRow(row) != 0) break;
      appended = i + 1;
    }
    result = 0;
  });
  // 32 MiB spills: the one being imported, one waiting and the current one, then it blocks.
  const uint64_t perSpill = (32u << 20) / rows_.valueBytes;
  // Those two it fills whatever the pace of its thread; a pause after them may still be its own,
  // but not one past the rows that the three spills hold.
  EXPECT_TRUE(Eventually([&] { return appended >= 2 * perSpill; }, std::chrono::seconds(60)));
  uint64_t seen = 0;
  for (int still = 0; still < 50; seen = appended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    still = appended == seen ? still + 1 : 0;
  }
  EXPECT_EQ(result, -1);
  EXPECT_LE(seen, 4 * (perSpill + 1));
  EXPECT_GE(seen, 2 * perSpill);

  loader_.UpdateSavedError(EIO);
  appender.join();
  cluster().Release();
  EXPECT_EQ(loader_.FinishBulkLoad(), EIO);
  BulkLoadSettings::BLQueueSizeMB = 128u << 20;
}

// Answers for the whole call; the tablet moves first, so that a stale spill would find a new home.
TEST_F(Loader, AnswersForTheWholeCallFailTheLoad) {
  MakeTable(true);
  const struct Case {
    const char* what;
    ImportSegmentResponse reply;
    int result;
  } cases[] = {
      {"too many statuses", SegmentReply(0, {SegmentAnswer{}, SegmentAnswer{}}), EPROTO},
      {"stale without statuses", SegmentReply(ESTALE, {}), EPROTO},
      {"stale with too many statuses", SegmentReply(ESTALE, {SegmentAnswer{}, SegmentAnswer{}}),
       EPROTO},
      {"stale", SegmentReply(ESTALE, {SegmentAnswer{}}), ESTALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BulkLoader loader;
    ASSERT_EQ(loader.Init(client(), *table_), 0);
    ASSERT_EQ(AppendTo(loader, 0, 10), 0);
    (void)TableControl(cluster()).Move("/t", GeneratedKey(0));
    cluster().ForgetCalls();
    cluster().On(ImportSegmentProc).Reply(c.reply);
    EXPECT_EQ(loader.FinishBulkLoad(), c.result);
    EXPECT_EQ(cluster().Count(ImportSegmentProc), 1u);
  }
  EXPECT_TRUE(Stored().empty());
}

// Each answer that sends the spill back, first once and then for ever: a spill that makes no
// progress is given up after so many tries, with the last answer.
TEST_F(Loader, SpillsSentBackAreSentAgainUntilTheyMakeNoProgress) {
  MakeTable(true);
  const struct Case {
    const char* what;
    int status;
    std::optional<int> splitAt;  // from the spill's first row
    bool newFile;
  } cases[] = {
      {"out of range", ERANGE, {}, false},          // the same file again
      {"in another container", 77, {}, true},       // rewritten
      {"split below the first key", 77, -1, true},  // all rows in the upper half
      {"split at the first key", 77, 0, true},
      {"split above the last key", 77, 10, true},  // all rows in the lower half
  };
  uint64_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool always : {false, true}) {
      first += 100;
      std::optional<std::string> splitKey;
      if (c.splitAt) splitKey = GeneratedKey(uint64_t(int64_t(first) + *c.splitAt));
      const ImportSegmentResponse reply = SegmentReply(0, {{c.status, splitKey}});
      cluster().ForgetCalls();
      if (always) {
        cluster().On(ImportSegmentProc).Always().Reply(reply);
      } else {
        cluster().On(ImportSegmentProc).Reply(reply);
      }
      BulkLoader loader;
      ASSERT_EQ(loader.Init(client(), *table_), 0);
      ASSERT_EQ(AppendTo(loader, first, first + 10), 0);
      const int result = loader.FinishBulkLoad();
      const auto calls = cluster().Requests<ImportSegmentRequest>(ImportSegmentProc);
      cluster().ClearFaults();
      if (always) {
        EXPECT_EQ(result, c.status);
        EXPECT_EQ(calls.size(), size_t(BulkLoader::kMaxRetries) + 1);
        continue;
      }
      ASSERT_EQ(result, 0);
      ASSERT_EQ(calls.size(), 2u);
      // Sent again whole: a half without rows is not sent.
      const ImportSegment& before = calls[0].request.segments(0);
      ASSERT_EQ(calls[1].request.segments_size(), 1);
      const ImportSegment& after = calls[1].request.segments(0);
      EXPECT_EQ(after.startkey(), before.startkey());
      EXPECT_EQ(after.endkey(), before.endkey());
      EXPECT_EQ(!FidEquals(after.smentry().fid(), before.smentry().fid()), c.newFile);
    }
  }
  // The loads that went through, once each.
  std::vector<TableCell> expected;
  for (uint64_t load = 100; load <= first; load += 200) {
    for (uint64_t i = load; i < load + 10; ++i) {
      for (int32_t family : rows_.families) expected.push_back(rows_.Cell(i, family));
    }
  }
  EXPECT_THAT(Stored(), ElementsAreArray(expected));
}

TEST_F(Loader, ASplitThatMakesTheSpillSmallerStartsTheCountAgain) {
  MakeTable(true);
  const int tries = BulkLoader::kMaxRetries;
  cluster().On(ImportSegmentProc).Times(tries).Reply(SegmentReply(0, {{ERANGE}}));
  cluster().On(ImportSegmentProc).Reply(SegmentReply(0, {{77, GeneratedKey(5)}}));
  cluster().On(ImportSegmentProc).Times(tries).Reply(SegmentReply(0, {{ERANGE}, {ERANGE}}));
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(Append(0, 10), 0);
  ASSERT_EQ(loader_.FinishBulkLoad(), 0);
  EXPECT_EQ(cluster().Count(ImportSegmentProc), size_t(2 * tries + 2));
  EXPECT_THAT(Stored(), ElementsAreArray(rows_.Expected(10)));
}

TEST_F(Loader, ASpillWhoseRowsWereAllDroppedIsNeverWritten) {
  MakeTable(true);
  ASSERT_EQ(Init(), 0);
  // Rows without values, then rows in the next tablet.
  BulkLoadRow row;
  for (uint64_t i = 0; i < 10; ++i) {
    rows_.Fill(i, &row);
    row.nFam = 0;
    ASSERT_EQ(loader_.AppendRow(row), 0);
  }
  ASSERT_EQ(Append(2000, 2010), 0);
  ASSERT_EQ(loader_.FinishBulkLoad(), 0);

  EXPECT_EQ(cluster().Count(CreateDanglingWithTimeoutProc), 1u);
  const auto imports = cluster().Requests<ImportSegmentRequest>(ImportSegmentProc);
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_EQ(imports[0].request.segments_size(), 1);
  EXPECT_EQ(imports[0].request.segments(0).startkey(), GeneratedKey(2000));
  EXPECT_TRUE(imports[0].request.segments(0).isfirstsegment());
  EXPECT_EQ(TableControl(cluster()).Keys("/t").size(), 10u);
}

// Two loads are under way when a family goes: the one with values of it fails, the other does not.
TEST_F(Loader, AFamilyDeletedDuringTheLoadFailsTheSpillsWithItsValues) {
  MakeTable(true);
  BulkLoader without;
  ASSERT_EQ(without.Init(client(), *table_), 0);
  ASSERT_EQ(Init(), 0);
  rows_.families = {1, 3};
  ASSERT_EQ(AppendTo(without, 0, 10), 0);
  rows_.families = {1, 2, 3};
  ASSERT_EQ(Append(100, 110), 0);

  TableControl(cluster()).RemoveFamily("/t", "packed");
  (void)Table::Of(*table_).schema().UpdateSchema();
  EXPECT_EQ(loader_.FinishBulkLoad(), ENOENT);
  EXPECT_EQ(without.FinishBulkLoad(), 0);
  EXPECT_EQ(cluster().Count(ImportSegmentProc), 1u);
  EXPECT_EQ(TableControl(cluster()).Keys("/t").size(), 10u);
}

// Lets so many workers start, and fails the next.
class WorkersFailToStart : public BulkLoader {
 public:
  explicit WorkersFailToStart(size_t starting) : starting_(starting) {}

  std::vector<Thread*> started;

 protected:
  int StartWorker(Thread& worker, std::function<void()> body) override {
    if (started.size() == starting_) return EAGAIN;
    started.push_back(&worker);
    return BulkLoader::StartWorker(worker, std::move(body));
  }

 private:
  size_t starting_;
};

TEST_F(Loader, AWorkerThatCannotStartHasTheOthersStoppedFirst) {
  BulkLoadSettings::BLQueueSizeMB = 0;  // eight workers for a full load
  MakeTable(true);
  auto loader = std::make_unique<WorkersFailToStart>(3);
  EXPECT_EQ(loader->Init(client(), *table_), EAGAIN);
  ASSERT_EQ(loader->started.size(), 3u);
  for (const Thread* worker : loader->started) EXPECT_FALSE(worker->Started());
  loader->ReleaseMem();
  loader.reset();
  BulkLoadSettings::BLQueueSizeMB = 128u << 20;
}

}  // namespace
}  // namespace tovi::fs::test
