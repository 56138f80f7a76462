// Tables through tovi/table.h: opening, the schema, and rows that the caller encodes.

#include "tovi/table.h"

#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/duda.pb.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "hdfs.h"
#include "tests/cluster/tables/table_control.h"
#include "tests/cluster/test_cluster.h"
#include "tests/libhdfs/hdfs_fixture.h"

namespace tovi::fs::test {
namespace {

// One row of one family, with one cell, as a host encodes it: the header and the key and cells in
// two vectors, which stay until the callback.
class HostRow {
 public:
  HostRow(std::string key, std::string value, int32_t family = 1) : key_(std::move(key)) {
    RowColEncoder encoder;
    // The encoder hands out its bytes through this callback, which appends them to cells_. The
    // lambda captures nothing, so the target string travels as the argument.
    encoder.Init([](void* arg, const char* bytes,
                    size_t len) { static_cast<std::string*>(arg)->append(bytes, len); },
                 &cells_);
    encoder.Reset();
    (void)encoder.PutColumn("c");
    (void)encoder.PutValue(1, true);
    (void)encoder.PutBinary(value);
    EXPECT_TRUE(encoder.WellFormed());
    // Framing comes last, since it records the sizes and addresses of the finished strings. A
    // later change to cells_ would leave the header and vectors wrong.
    Frame(family);
  }

  // Cells that the test encoded itself.
  struct Cells {
    std::string bytes;
  };
  HostRow(std::string key, Cells cells, int32_t family = 1)
      : key_(std::move(key)), cells_(std::move(cells.bytes)) {
    Frame(family);
  }

  CompressedRow& header() { return header_; }
  iovec* iov() { return iov_; }

  // The callback's result, or -1 before it.
  static void Done(void* arg, int err) {
    auto* row = static_cast<HostRow*>(arg);
    // The call is counted before the result is stored, so whoever sees the result also sees the
    // count. A second call would show as 2.
    row->calls_.fetch_add(1);
    row->result_.store(err);
  }
  int result() const { return result_.load(); }
  int calls() const { return calls_.load(); }

 private:
  // Describes the row by its lengths: the key is not compressed, so both key lengths are equal,
  // and the payload is key plus cells. A key of 1 byte with 19 bytes of cells gives a payload of
  // 20 and a family length of 19.
  void Frame(int32_t family) {
    header_.set_compressedkeylength(static_cast<uint32_t>(key_.size()));
    header_.set_keylength(static_cast<uint32_t>(key_.size()));
    header_.set_payloadlength(static_cast<uint32_t>(key_.size() + cells_.size()));
    FamilyValueIndex* index = header_.add_families();
    index->set_id(family);
    index->set_length(static_cast<uint32_t>(cells_.size()));
    // The vectors point into this object's own strings, so a row must stay where it is until its
    // callback has run.
    iov_[0] = {key_.data(), key_.size()};
    iov_[1] = {cells_.data(), cells_.size()};
  }

  std::string key_;
  std::string cells_;
  CompressedRow header_;
  iovec iov_[2] = {};
  // Atomic, since the callback may run on another thread than the one that reads the result. These
  // members also make the row impossible to copy or move, which is why the tests keep rows in
  // unique_ptr.
  std::atomic<int> result_ = -1;
  std::atomic<int> calls_ = 0;
};

class TableTest : public HdfsTest {
 protected:
  // The handle that hdfs.h gives out is the client that the table calls take, so both interfaces
  // share one connection.
  TovClient* client() const { return static_cast<TovClient*>(fs()); }
  TableControl tables() const { return TableControl(cluster()); }

  InodePlus* Open(const char* path) const {
    // Starting from -1 shows that a successful open does write 0. The checks here don't stop the
    // test, so callers assert on the returned pointer themselves.
    int err = -1;
    InodePlus* table = OpenTable(client(), path, &err);
    EXPECT_EQ(err, 0) << path;
    EXPECT_NE(table, nullptr) << path;
    return table;
  }

  // Puts the whole row, both vectors, under `stream`. 0 means the row was accepted, and its
  // outcome comes through Done; any other value is an errno at once, with no callback. An accepted
  // row must live until it is flushed.
  int Put(InodePlus* table, uint64_t stream, HostRow& row) const {
    return PutRow(client(), table, stream, &row.header(), row.iov(), 2, false, HostRow::Done, &row);
  }

  static std::map<std::string, std::string> Stored(const TableControl& tables,
                                                   std::string_view table) {
    std::map<std::string, std::string> rows;
    // A row with several cells keeps only the last one listed, which is enough for rows of one
    // cell.
    for (const TableCell& cell : tables.Cells(table)) rows[cell.row] = cell.value;
    return rows;
  }
};

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

TEST_P(TableTest, AnOpenTableShowsItsAttributesAndFamilies) {
  Start();
  const FidMsg fid = tables().Make("/t", {.families = {{.name = "a"}, {.name = "b"}}});
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/"), 0);
  InodePlus* table = Open("/t");
  InodePlus* again = Open("t");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(SameFid(*GetPrimaryFid(table), fid));
  EXPECT_TRUE(SameFid(*GetPrimaryFid(again), fid));

  // A family added since the open is listed, and the handle's copy learns of it.
  const int32_t added = tables().AddFamily("/t", {.name = "c"});
  ColumnFamilyScanResponse families;
  ASSERT_EQ(ListColumnFamily(client(), table, &families), 0);
  std::vector<std::string> names;
  for (const ColumnFamilyAttr& family : families.cfattrlist()) {
    names.push_back(family.schfamily().name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  HostRow row("k", "in c", added);
  ASSERT_EQ(Put(table, 1, row), 0);
  ASSERT_EQ(Flush(client(), table, 1), 0);
  EXPECT_EQ(row.result(), 0);

  // The attributes are the server's, as they are now.
  tables().Tune("/t", {.bulkLoad = true});
  GetTableSchemaResponse schema;
  ASSERT_EQ(GetTableAttr(client(), table, &schema), 0);
  EXPECT_TRUE(schema.attr().bulkload());
  EXPECT_EQ(schema.version(), tables().SchemaOf("/t").version());
}

TEST_P(TableTest, OpenRefusesWhatIsNoTable) {
  Start();
  cluster().MakeFile("/file", "data");
  struct Case {
    const char* path;
    int err;
  };
  for (const Case& c : {Case{"/file", EINVAL}, Case{"/missing", ENOENT}, Case{"", EINVAL}}) {
    int err = 0;
    EXPECT_EQ(OpenTable(client(), c.path, &err), nullptr) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
  }
  // The caller may pass no place for the error, and null alone then tells of the failure.
  EXPECT_EQ(OpenTable(client(), "/missing", nullptr), nullptr);
}

TEST_P(TableTest, RowsOfEachStreamArriveOnItsFlush) {
  Start();
  // The split at "m" makes two tablets, with "a" and "b" in the first and "y" and "z" in the
  // second.
  tables().Make("/t", {.splitKeys = {"m"}});
  InodePlus* table = Open("/t");
  ASSERT_NE(table, nullptr);

  std::vector<std::unique_ptr<HostRow>> rows;
  for (const char* key : {"a", "z", "b", "y"}) {
    rows.push_back(std::make_unique<HostRow>(key, std::string("value of ") + key));
  }
  // Streams 7 and 8, with 8 beyond 32 bits.
  const uint64_t streams[] = {7, uint64_t{8} << 40};
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(Put(table, streams[i % 2], *rows[i]), 0);

  // A stream with no rows has nothing to wait for.
  EXPECT_EQ(Flush(client(), table, 99), 0);
  ASSERT_EQ(Flush(client(), table, streams[0]), 0);
  // Only the rows of the flushed stream are checked here. Those of the other may or may not have
  // arrived yet, so nothing is claimed about them.
  EXPECT_EQ(rows[0]->result(), 0);
  EXPECT_EQ(rows[2]->result(), 0);
  ASSERT_EQ(Flush(client(), table, streams[1]), 0);
  for (const auto& row : rows) {
    EXPECT_EQ(row->result(), 0);
    EXPECT_EQ(row->calls(), 1);
  }
  EXPECT_EQ(
      Stored(tables(), "/t"),
      (std::map<std::string, std::string>{
          {"a", "value of a"}, {"b", "value of b"}, {"y", "value of y"}, {"z", "value of z"}}));
}

// A table keeps the cells of a row: one with only a key is written and stores nothing, while the
// cells of an empty key are the row "".
TEST_P(TableTest, ARowIsKeptByItsCellsWhateverItsKey) {
  Start();
  tables().Make("/t");
  InodePlus* table = Open("/t");
  ASSERT_NE(table, nullptr);
  HostRow emptyKey("", "value of the empty key");
  HostRow bare("bare", HostRow::Cells{});
  // Without this the header would still list a family of length 0. Now the row is its key alone,
  // with a payload of 4 bytes.
  bare.header().clear_families();
  ASSERT_EQ(Put(table, 1, emptyKey), 0);
  ASSERT_EQ(Put(table, 1, bare), 0);
  ASSERT_EQ(Flush(client(), table, 1), 0);
  EXPECT_EQ(emptyKey.result(), 0);
  EXPECT_EQ(bare.result(), 0);
  EXPECT_EQ(Stored(tables(), "/t"),
            (std::map<std::string, std::string>{{"", "value of the empty key"}}));
}

TEST_P(TableTest, ThreadsPutIntoOneTableEachUnderItsStream) {
  Start();
  tables().Make("/t", {.splitKeys = {"1", "2", "3"}});
  InodePlus* table = Open("/t");
  ASSERT_NE(table, nullptr);

  constexpr int kThreads = 4;
  constexpr int kRows = 50;
  // The outer vectors get their full size before the threads start, and each thread touches only
  // its own element, so no lock is needed. They are read again after the joins.
  std::vector<std::vector<std::unique_ptr<HostRow>>> rows(kThreads);
  std::vector<int> flushed(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        // Keys of every thread in every tablet.
        rows[t].push_back(std::make_unique<HostRow>(
            std::to_string(i % 4) + "-" + std::to_string(t) + "-" + std::to_string(i), "v"));
        // A refused put ends the thread before its flush. flushed[t] then stays -1, and the check
        // after the joins fails.
        if (Put(table, t + 1, *rows[t].back()) != 0) return;
      }
      flushed[t] = Flush(client(), table, t + 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(flushed[t], 0) << t;
    for (const auto& row : rows[t]) EXPECT_EQ(row->result(), 0);
  }
  EXPECT_EQ(tables().Keys("/t").size(), size_t{kThreads * kRows});
}

TEST_P(TableTest, ARowWhoseHeaderIsNotItsDataIsRefused) {
  Start();
  tables().Make("/t");
  InodePlus* table = Open("/t");
  ASSERT_NE(table, nullptr);

  // Each row breaks one length: a payload one byte longer than the vectors hold, a family of 1000
  // bytes in a much shorter payload, and a key of 100 bytes where there is 1.
  HostRow longer("a", "v");
  longer.header().set_payloadlength(longer.header().payloadlength() + 1);
  HostRow family("b", "v");
  family.header().mutable_families(0)->set_length(1000);
  HostRow key("c", "v");
  key.header().set_compressedkeylength(100);
  for (HostRow* row : {&longer, &family, &key}) {
    EXPECT_EQ(Put(table, 1, *row), EINVAL);
  }
  HostRow good("d", "v");
  EXPECT_EQ(PutRow(client(), table, 1, &good.header(), good.iov(), 0, false, HostRow::Done, &good),
            EINVAL);
  EXPECT_EQ(PutRow(client(), table, 1, &good.header(), good.iov(), -1, false, HostRow::Done, &good),
            EINVAL);
  // With one vector the key arrives without its cells, so the data is shorter than the header's
  // payload length.
  EXPECT_EQ(PutRow(client(), table, 1, &good.header(), good.iov(), 1, false, HostRow::Done, &good),
            EINVAL);

  // Rows refused by the put never joined the stream, so the flush has no error to report and no
  // callback has run.
  EXPECT_EQ(Flush(client(), table, 1), 0);
  for (HostRow* row : {&longer, &family, &key, &good}) EXPECT_EQ(row->calls(), 0);
  EXPECT_TRUE(tables().Keys("/t").empty());
}

TEST_P(TableTest, AFailedRowIsToldToItsCallbackAndToTheFlush) {
  Start();
  tables().Make("/t");
  InodePlus* table = Open("/t");
  // The case without a server must stay first, as it relies on the client not yet knowing where
  // the tablet lives.
  ASSERT_NE(table, nullptr);

  // The client has not asked yet where the tablet lives: in the first case no DUDA will say, and
  // the row has no server to go to. The second is the server's own refusal.
  const struct {
    const char* what;
    // A function, so that each fault is set when its own case runs and not while the array is
    // built, which would put both in force at once.
    std::function<void()> fault;
    int err;
  } cases[] = {
      {"no server", [&] { cluster().On(duda::ContainerLookupProc).Always().Fail(EACCES); }, ENOENT},
      {"refused", [&] { tables().ScriptRows("/t", PutProc, {EACCES}); }, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    HostRow row(c.what, "v");
    // The put accepts the row in both cases, and the failure shows only later. The refused
    // lookup's EACCES reaches the caller as ENOENT, while the server's EACCES for the row comes
    // through unchanged.
    ASSERT_EQ(Put(table, 3, row), 0);
    EXPECT_EQ(Flush(client(), table, 3), c.err);
    EXPECT_EQ(row.result(), c.err);
    EXPECT_EQ(row.calls(), 1);
    EXPECT_TRUE(tables().Keys("/t").empty());
    cluster().ClearFaults();
  }

  // The error was reported; the table takes rows again.
  HostRow next("b", "v");
  // The same stream is used again on purpose: an error already given to one flush must not turn up
  // in the next.
  ASSERT_EQ(Put(table, 3, next), 0);
  EXPECT_EQ(Flush(client(), table, 3), 0);
  EXPECT_EQ(next.result(), 0);
  EXPECT_EQ(Stored(tables(), "/t"), (std::map<std::string, std::string>{{"b", "v"}}));
}

// The row that tovi/table.h gives in bytes, and the same with a length wider than it need be.
TEST_P(TableTest, TheRowOfTableHIsWrittenAndAWiderLengthIsRefused) {
  Start();
  tables().Make("/t");
  InodePlus* table = Open("/t");
  ASSERT_NE(table, nullptr);

  using namespace std::string_literals;
  const std::string unstamped = "\xff\xff\xff\xff\xff\xff\xff\x7f"s;
  // The pieces are separate literals because "c" and the "a" of "alpha" are hex digits and would
  // be drawn into the escape before them. The s suffix keeps the zero byte, where a plain literal
  // would end. The cells come to 3 + 1 + 1 + 8 + 1 + 5 = 19 bytes.
  HostRow row("k", HostRow::Cells{"\x84\x01\x00"s + "c" + "\x90" + unstamped + "\x05" + "alpha"});
  EXPECT_EQ(row.header().payloadlength(), 20U);
  EXPECT_EQ(row.header().families(0).length(), 19U);
  ASSERT_EQ(Put(table, 1, row), 0);
  EXPECT_EQ(Flush(client(), table, 1), 0);
  EXPECT_EQ(row.result(), 0);
  EXPECT_EQ(Stored(tables(), "/t"), (std::map<std::string, std::string>{{"k", "alpha"}}));

  HostRow wider("l",
                HostRow::Cells{"\x84\x01\x00"s + "c" + "\x91" + unstamped + "\x05\x00"s + "alpha"});
  // The header matches the data, so the put has nothing to refuse. The row fails at the server,
  // and the flush and the callback both get EINVAL.
  ASSERT_EQ(Put(table, 1, wider), 0);
  EXPECT_EQ(Flush(client(), table, 1), EINVAL);
  EXPECT_EQ(wider.result(), EINVAL);
  EXPECT_THAT(
      cluster().TakeViolations(),
      testing::ElementsAre(testing::HasSubstr("a value's length is wider than it need be")));
  EXPECT_EQ(Stored(tables(), "/t").size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(, TableTest,
                         testing::Values(Flavour::Local, Flavour::Remote, Flavour::Secure),
                         FlavourName);

// A table behind a symbolic link into another cluster.
class CrossClusterTableTest : public TableTest {};

TEST_P(CrossClusterTableTest, ALinkOpensTheTableInTheOtherCluster) {
  StartCluster();
  // The second cluster follows the flavour of the first: local only for Local, and secure only for
  // Secure. It is set up before Connect, so it is there when the client starts.
  TestCluster second(
      ClusterSetup{.name = "second",
                   .secure = GetParam() == Flavour::Secure,
                   .reach = GetParam() == Flavour::Local ? Reach::Local : Reach::Remote,
                   .beside = &cluster()});
  Connect();
  // The same table in both, so that the wrong one shows.
  tables().Make("/dir/t");
  const FidMsg fid = TableControl(second).Make("/dir/t");
  cluster().MakeSymlink("/link", "/tovi/second/dir");

  // The link stands for a directory, so "/link/t" leads to "/tovi/second/dir/t", which is "/dir/t"
  // in the second cluster. The fid tells it from the table with the same path in the first.
  InodePlus* table = Open("/link/t");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(SameFid(*GetPrimaryFid(table), fid));
  GetTableSchemaResponse schema;
  EXPECT_EQ(GetTableAttr(client(), table, &schema), 0);
  ColumnFamilyScanResponse families;
  EXPECT_EQ(ListColumnFamily(client(), table, &families), 0);
  EXPECT_EQ(families.cfattrlist_size(), 1);

  HostRow row("k", "there");
  ASSERT_EQ(Put(table, 1, row), 0);
  ASSERT_EQ(Flush(client(), table, 1), 0);
  EXPECT_EQ(row.result(), 0);
  EXPECT_EQ(TableControl(second).Keys("/dir/t"), std::vector<std::string>{"k"});
  // The row must be in the second cluster and missing from the first, since a put sent to the
  // wrong table would also succeed.
  EXPECT_TRUE(tables().Keys("/dir/t").empty());

  // This link names a cluster that the test has not set up. The open must fail with an error of
  // its own, and not as a missing file.
  cluster().MakeSymlink("/nowhere", "/tovi/unknown/t");
  int err = 0;
  EXPECT_EQ(OpenTable(client(), "/nowhere", &err), nullptr);
  EXPECT_EQ(err, 136);
}

// A derived suite needs its own instantiation. It runs only the tests declared under its name, so
// those of TableTest are not repeated.
INSTANTIATE_TEST_SUITE_P(, CrossClusterTableTest,
                         testing::Values(Flavour::Local, Flavour::Remote, Flavour::Secure),
                         FlavourName);

}  // namespace
}  // namespace tovi::fs::test
