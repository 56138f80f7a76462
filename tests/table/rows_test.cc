/*
 * Runs puts, gets, scans and single-row calls from a real client against a test cluster, with
 * tablets that change and replies that are delayed or damaged. Rows opens table "/t" and wraps the
 * calls: Put hands a row to the put buffers, Get goes to one tablet by RPC, and Scan drives a
 * Scanner to its end. Open must come first in a test, since the other helpers use the inode it
 * stores. Buffered puts need a flush before a read can count on them, and faults are set on the
 * cluster per procedure just before the call they should hit.
 */
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "fs/client/process/settings.h"
#include "fs/common/arena.h"
#include "fs/common/xor_crc32.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/scanner.h"
#include "tests/support/trace_capture.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Pair;

// The columns of one family block, with their newest values.
std::map<std::string, std::string> Columns(StringRef block) {
  std::map<std::string, std::string> columns;
  EXPECT_EQ(DecodeColumns(block, &columns), 0);
  return columns;
}

class Rows : public TableFixture {
 protected:
  // This hides the fixture's Open, hence the qualified call below. The cluster must be started
  // before the table is made, and the table made before it is opened.
  void Open(const ClientSetup& setup = {}, const TableSetup& table = {}) {
    Start(setup);
    tables().Make("/t", table);
    inode_ = TableFixture::Open("/t");
  }

  Table& table() const { return Table::Of(*inode_); }
  void Put(std::string key, std::string value = "v") {
    // A result of 0 means that the row was taken, not that it was stored. A server error shows up
    // later, from FlushPutBuffers.
    ASSERT_EQ(table().puts().PutRow(MakeRow(recorder_, std::move(key), std::move(value))), 0);
  }

  // Gets the rows of one tablet, and gives the value of column "c" of each, or its status.
  int Get(const std::vector<std::string>& keys, std::vector<std::string>* values) {
    GetRequest request;
    for (const std::string& key : keys) request.add_keys()->set_key(key);
    request.set_schemaversion(table().schema().schemaVersion());
    TabletEntry tablet;
    // The tablet is looked up for the first key alone, so keys must not be empty and must lie in
    // one tablet.
    if (int err = table().tablets().GetTabletEntry(keys.front(), &tablet)) return err;
    GetResponse response;
    StringRef data;
    Arena arena;
    if (int err =
            tableClient().DBGetRPC(table(), tablet.fid_, &request, &response, &data, &arena)) {
      return err;
    }
    for (const GetResponse::Row& row : response.rows()) {
      // A missing row does not fail the call. Its status takes the place of its value, so the
      // results stay in step with the keys.
      if (row.row_status() != 0) {
        values->push_back(std::to_string(row.row_status()));
        continue;
      }
      // Just the first family is read. Its block starts at the row's offset in data, and a block
      // without column "c" gives an empty string.
      const FamilyValueIndex& family = row.values(0);
      values->push_back(Columns(data.substr(row.offset(), family.length()))["c"]);
    }
    return 0;
  }

  // The keys of a whole scan, and its first error.
  int Scan(std::vector<std::string>* keys, StringRef start = {}, StringRef stop = {},
           size_t perNext = 7) {
    Scanner scanner;
    int err = scanner.Init(table(), start, stop, {}, /*shouldFlush=*/true);
    std::vector<ScannedRow> rows(perNext);
    size_t got = 0;
    // The scan ends at an error or at a call that succeeds with no rows. Keys are copied into
    // strings before ClearOldBuffer is called.
    while (err == 0 && (err = scanner.Next(rows, &got)) == 0 && got > 0) {
      for (size_t i = 0; i < got; ++i) keys->emplace_back(rows[i].Key());
      scanner.ClearOldBuffer();
    }
    return err;
  }

  InodeRef inode_;
};

class SecureRows : public Rows, public testing::WithParamInterface<bool> {};

TEST_P(SecureRows, AGetAfterFlushRangeSeesItsOwnPut) {
  Open({.cluster = {.secure = GetParam(), .reach = GetParam() ? Reach::Remote : Reach::Local}});
  Put("a", "1");
  Put("b", "2");
  // Only "b" is named, yet the Get below expects "a" as well, and the Get helper flushes nothing
  // itself.
  table().puts().FlushRange("b");
  std::vector<std::string> values;
  ASSERT_EQ(Get({"b", "none", "a"}, &values), 0);
  EXPECT_THAT(values, ElementsAre("2", std::to_string(ENOENT), "1"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, SecureRows, testing::Bool());

TEST_F(Rows, AScanGivesEveryRowOnceInOrderWhileTabletsChange) {
  Open({}, {.splitKeys = {"k3", "k6"}});
  // Server pages of 9 rows and reads of 5 do not line up, so batches cross page borders.
  cluster().Tune({.pageSize = 9});
  std::vector<std::string> expected;
  // The numbers have three digits throughout, so the order of the strings is that of the numbers.
  // k100 to k299 fall in the first tablet, k300 to k399 in the second, and the third stays empty.
  for (int i = 100; i < 400; ++i) {
    expected.push_back("k" + std::to_string(i));
    Put(expected.back());
  }
  ASSERT_EQ(table().puts().FlushPutBuffers(), 0);

  Scanner scanner;
  ASSERT_EQ(scanner.Init(table(), {}, {}, {}, false), 0);
  std::vector<std::string> keys;
  std::vector<ScannedRow> rows(5);
  size_t got = 0;
  for (int n = 0; scanner.Next(rows, &got) == 0 && got > 0; ++n) {
    for (size_t i = 0; i < got; ++i) {
      keys.emplace_back(rows[i].Key());
      // A row's data holds the key first and then the block of its first family, fLengths[0] bytes
      // long.
      EXPECT_EQ(Columns(StringRef(rows[i].data + rows[i].keyLength, rows[i].fLengths[0]))["c"],
                "v");
    }
    // The changes are made ahead of the reader. After call 5 at most 30 rows are read, up to k129,
    // so the split at k150 is still to come. After call 20 it is at most k204, and after call 30
    // at most k254.
    if (n == 5) {
      EXPECT_TRUE(tables().Split("/t", "k150"));
    } else if (n == 20) {
      (void)tables().Move("/t", "k250");
    } else if (n == 30) {
      EXPECT_TRUE(tables().Merge("/t", "k300"));
    }
  }
  EXPECT_THAT(keys, ElementsAreArray(expected));

  keys.clear();
  // Equal start and stop keys give that one row, not an empty range.
  ASSERT_EQ(Scan(&keys, "k200", "k200"), 0);
  EXPECT_THAT(keys, ElementsAre("k200"));
  keys.clear();
  ASSERT_EQ(Scan(&keys, "k398"), 0);
  EXPECT_THAT(keys, ElementsAre("k398", "k399"));
}

TEST_F(Rows, SlowCallsAreTracedUnderTheirOwnNames) {
  Open();
  // The delays of 60 ms below are meant to exceed this threshold.
  slowOpsTraceThreshold = 50;
  for (const Procedure procedure : {PutProc, GetProc, ScanProc}) {
    cluster().On(procedure).Delay(60ms);
  }
  const TraceCapture trace;
  Put("a");
  ASSERT_EQ(table().puts().FlushPutBuffers(), 0);
  std::vector<std::string> values;
  ASSERT_EQ(Get({"a"}, &values), 0);
  std::vector<std::string> keys;
  ASSERT_EQ(Scan(&keys), 0);
  for (const char* name : {"PutRPC", "GetRPC", "ScanRPC"}) {
    // The text stops at the colon because the port varies.
    EXPECT_TRUE(trace.Contains(std::string(name) + " for table /t, server 127.0.0.1:")) << name;
  }
  EXPECT_FALSE(trace.Contains("RPC 35."));
}

TEST_F(Rows, AScanFlushesThePutsFirstButLeavesTheirErrorToThem) {
  Open();
  // The server refuses the row, so the scan finds an empty table and still returns 0. The error
  // waits for the next FlushPutBuffers.
  tables().ScriptRows("/t", PutProc, {EINVAL});
  Put("a");
  std::vector<std::string> keys;
  EXPECT_EQ(Scan(&keys), 0);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(table().puts().FlushPutBuffers(), EINVAL);
}

class DamagedRows : public Rows {
 protected:
  void SetUp() override {
    Open({.cluster = {.secure = true, .reach = Reach::Remote}});
    for (const char* key : {"a", "b", "c"}) Put(key);
    // The rows are stored before a test sets its faults, so the faults meet reads alone.
    ASSERT_EQ(table().puts().FlushPutBuffers(), 0);
  }
};

// Rows that fail to decrypt give an error and no rows. A reply whose data is shorter or longer than
// its rows announce may have the wrong length, and is tried again as on a lost connection.
TEST_F(DamagedRows, AReplyThatDoesNotAddUpGivesAnErrorAndNoRowsOrIsTriedAgain) {
  // A row more than the data holds.
  GetResponse extraRow;
  GetResponse::Row* row = extraRow.add_rows();
  row->set_row_status(0);
  // The row announces 5 bytes for which the reply carries no data.
  row->add_values()->set_length(5);
  ScanResponse extraScanRow;
  extraScanRow.add_rows()->set_keylength(5);
  const struct {
    const char* name;
    std::function<void(Procedure)> install;
    bool triedAgain;
  } faults[] = {
      {"tampered", [this](Procedure p) { cluster().On(p).Tamper(3); }, false},
      {"cut short", [this](Procedure p) { cluster().On(p).Truncate(10); }, true},
      {"a row more",
       [&](Procedure p) {
         // One entry serves both procedures, whose replies differ in type. The cast gives the two
         // branches their common base.
         const bool get = p == Procedure(GetProc);
         cluster().On(p).Amend(get ? static_cast<const google::protobuf::MessageLite&>(extraRow)
                                   : extraScanRow);
       },
       true},
  };
  const TraceCapture trace;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Counts start anew for each fault, so 2 calls mean the damaged one and one retry.
    cluster().ForgetCalls();
    fault.install(GetProc);
    std::vector<std::string> values;
    if (fault.triedAgain) {
      EXPECT_EQ(Get({"a", "b"}, &values), 0);
      EXPECT_THAT(values, ElementsAre("v", "v"));
      EXPECT_EQ(cluster().Count(GetProc), 2u);
    } else {
      EXPECT_NE(Get({"a", "b"}, &values), 0);
      EXPECT_TRUE(values.empty());
    }
    // Leaves nothing of the Get fault behind for the scan.
    cluster().ClearFaults();

    fault.install(ScanProc);
    std::vector<std::string> keys;
    if (fault.triedAgain) {
      EXPECT_EQ(Scan(&keys), 0);
      EXPECT_THAT(keys, ElementsAre("a", "b", "c"));
      EXPECT_EQ(cluster().Count(ScanProc), 2u);
    } else {
      EXPECT_NE(Scan(&keys), 0);
    }
    cluster().ClearFaults();
  }
  EXPECT_TRUE(trace.Contains("DBGetRPC: Decryption failed with error"));
  EXPECT_TRUE(trace.Contains("DBScanRPC: Decryption failed with error"));
  // With the faults cleared, reads work again on the same client.
  std::vector<std::string> values;
  ASSERT_EQ(Get({"a", "b"}, &values), 0);
  EXPECT_THAT(values, ElementsAre("v", "v"));
}

TEST_F(DamagedRows, ScannedRowsComeBeforeTheErrorOfTheNextFetch) {
  cluster().Tune({.pageSize = 2});
  Scanner scanner;
  ASSERT_EQ(scanner.Init(table(), {}, {}, {}, false), 0);
  cluster().On(ScanProc).Tamper(1);
  std::vector<ScannedRow> rows(3);
  size_t got = 0;
  // There is room for 3 rows but a page holds 2, so this call needs a second fetch. When that
  // fails, the 2 rows are returned with 0, and the error is held for the next call.
  EXPECT_EQ(scanner.Next(rows, &got), 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(scanner.Next(rows, &got), -EINVAL);
  EXPECT_EQ(got, 0);
}

TEST_F(Rows, SingleRowCallsReachTheirTablet) {
  Open();
  TabletEntry tablet;
  ASSERT_EQ(table().tablets().GetTabletEntry("n", &tablet), 0);

  const uint64_t version = table().schema().schemaVersion();
  IncrementRequest increment;
  increment.set_schemaversion(version);
  increment.set_key("n");
  Qualifier* counter = increment.mutable_constraint()->add_qualifiers();
  counter->set_family(1);
  counter->add_qualifiers("count");
  increment.add_amount(5);
  IncrementResponse incremented;
  // The same request is sent twice, so the counter goes from nothing to 5 and then to 10.
  ASSERT_EQ(tableClient().DBIncrementRPC(table(), tablet.fid_, &increment, &incremented), 0);
  ASSERT_EQ(tableClient().DBIncrementRPC(table(), tablet.fid_, &increment, &incremented), 0);
  EXPECT_EQ(incremented.cells(0).newvalue(), 10);

  AppendRequest append;
  append.set_schemaversion(version);
  append.set_key("n");
  append.set_needresults(true);
  Qualifier* text = append.mutable_constraint()->add_qualifiers();
  text->set_family(1);
  text->add_qualifiers("text");
  append.add_values("ab");
  AppendResponse appended;
  ASSERT_EQ(tableClient().DBAppendRPC(table(), tablet.fid_, &append, &appended), 0);
  ASSERT_EQ(tableClient().DBAppendRPC(table(), tablet.fid_, &append, &appended), 0);
  // The answer holds the whole value after the second append, not just the part added.
  EXPECT_THAT(appended.newvalues(), ElementsAre("abab"));

  CheckAndPutRequest check;
  check.set_schemaversion(version);
  check.set_key("n");
  check.set_family(1);
  check.set_qualifier("text");
  // The stored text is "abab", so the comparison fails and the delete is not carried out.
  check.set_value("wrong");
  check.set_putisdelete(true);
  // The checksum covers the single byte of the key "n".
  check.set_putcrc(XorCrc32::Compute("n", 1));
  CheckAndPutResponse checked;
  ASSERT_EQ(tableClient().DBCheckAndPutRPC(table(), tablet.fid_, &check, &checked), 0);
  EXPECT_FALSE(checked.executedput());

  // The caller looks the tablet up again, so these come back at once.
  cluster().ForgetCalls();
  cluster().On(IncrementProc).AfterEffect().Fail(ERANGE);
  EXPECT_EQ(tableClient().DBIncrementRPC(table(), tablet.fid_, &increment, &incremented), ERANGE);
  // One call means no retry. Sending an increment again after it had taken effect would add 5
  // twice.
  EXPECT_EQ(cluster().Count(IncrementProc), 1);
}

}  // namespace
}  // namespace tovi::fs::test
