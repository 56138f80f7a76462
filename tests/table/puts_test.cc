/*
 * Follows rows through PutRouter: PutRow takes a row into a buffer, a flush or the periodic
 * flusher sends the buffer as a PutProc request, and the outcome goes back to the row's owner or
 * callback. Success from PutRow means only that the row was taken. A later failure shows in the
 * flush's result, in the report, or in the next put. Tests call Start, then Open, then script
 * server replies, and compare what was sent, what was stored and what was reported.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/settings.h"
#include "fs/common/errors.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/duda.pb.h"
#include "fs/table/put_router.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "fs/table/scanner.h"
#include "tests/support/eventually.h"
#include "tests/support/trace_capture.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::Pair;
using testing::UnorderedElementsAre;

class Puts : public TableFixture {
 protected:
  // Hides the fixture's Open, which is why that one is called by its qualified name. The calls and
  // pauses spent on opening are thrown away, so that counts and sleeps in a test come from its
  // puts alone.
  void Open(const TableSetup& setup = {}) {
    tables().Make("/t", setup);
    inode_ = TableFixture::Open("/t");
    cluster().ForgetCalls();
    (void)clock().TakeSleeps();
  }

  // Dereferences inode_, so Open has to run before the first put.
  PutRouter& puts() const { return Table::Of(*inode_).puts(); }
  int Put(std::string key, std::string value = "v") {
    return puts().PutRow(MakeRow(recorder_, std::move(key), std::move(value)));
  }

  // What each put request carried, by key.
  std::vector<std::vector<std::string>> Batches() const {
    // Batch numbers are used as indexes, and the outer vector grows when a higher one turns up: a
    // row of batch 2 makes it three long. A row that was sent again appears once in each request
    // that carried it.
    std::vector<std::vector<std::string>> batches;
    for (const ArrivedRow& row : tables().Arrivals("/t")) {
      if (row.batch >= batches.size()) batches.resize(row.batch + 1);
      batches[row.batch].push_back(row.key);
    }
    return batches;
  }

  InodeRef inode_;
};

class SecurePuts : public Puts, public testing::WithParamInterface<bool> {};

TEST_P(SecurePuts, ThreadsPutWhileTabletsSplitMergeAndMove) {
  // The flag also chooses the reach, so the secure run is remote and the plain one local.
  Start({.cluster = {.secure = GetParam(), .reach = GetParam() ? Reach::Remote : Reach::Local}});
  Open({.splitKeys = {"k2", "k5", "k8"}});
  constexpr int kThreads = 4;
  constexpr int kRowsEach = 400;
  std::vector<std::thread> putters;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    putters.emplace_back([&, t] {
      for (int i = 0; i < kRowsEach; ++i) {
        // The digit spreads the rows over the tablets and the suffix makes the key unique: thread
        // 2 at i = 13 puts "k3-813". The value equals the key, so a value stored under the wrong
        // row is noticed.
        const std::string key =
            "k" + std::to_string(i % 10) + "-" + std::to_string(t * kRowsEach + i);
        if (Put(key, key) != 0) ++failures;
      }
    });
  }
  // The tablets change under the running putters, so the client's idea of where a key lives keeps
  // going stale. The short sleep spreads the changes over the puts.
  for (const char* key : {"k3", "k6", "k1"}) {
    ASSERT_TRUE(tables().Split("/t", key));
    (void)tables().Move("/t", "k7");
    ASSERT_TRUE(tables().Merge("/t", "k4"));
    std::this_thread::sleep_for(milliseconds(2));
  }
  // All putters must have finished before the flush, or rows taken after it would still be in
  // buffers when the table is read.
  for (std::thread& putter : putters) putter.join();
  EXPECT_EQ(puts().FlushPutBuffers(), 0);
  EXPECT_EQ(failures, 0);

  const std::map<std::string, std::string> stored = Stored("/t");
  EXPECT_EQ(stored.size(), kThreads * kRowsEach);
  for (const auto& [key, value] : stored) EXPECT_EQ(key, value);

  // Every row once, in order.
  std::vector<std::string> scanned;
  Scanner scanner;
  ASSERT_EQ(scanner.Init(Table::Of(*inode_), {}, {}, {}, false), 0);
  std::vector<ScannedRow> rows(64);
  size_t got = 0;
  // A scan ends with a successful call that yields no rows. Only the first `got` entries of the
  // page are valid, as the last page may be partly filled.
  while (scanner.Next(rows, &got) == 0 && got > 0) {
    for (size_t i = 0; i < got; ++i) scanned.emplace_back(rows[i].Key());
  }
  // The map hands out its keys in sorted order, so one comparison catches a missing row, a
  // duplicate and a wrong order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored) keys.push_back(key);
  EXPECT_EQ(scanned, keys);
  const auto reports = recorder_.Reports();
  EXPECT_EQ(reports.size(), kThreads * kRowsEach);
  for (const auto& [key, result] : reports) EXPECT_EQ(result, 0) << key;
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, SecurePuts, testing::Bool());

TEST_F(Puts, RowsThatTheServerAsksForAgainGoAgainAndNoOthers) {
  Start();
  Open();
  // Statuses are matched to rows by their place in the request, which is sorted by key and not by
  // order of arrival: "b" and "c" get EAGAIN and "e" gets ERANGE. The two EAGAIN rows go again
  // together, and the ERANGE row in a request of its own.
  tables().ScriptRows("/t", PutProc, {0, EAGAIN, EAGAIN, 0, ERANGE});
  for (const char* key : {"e", "c", "a", "d", "b"}) ASSERT_EQ(Put(key), 0);
  ASSERT_EQ(puts().FlushPutBuffers(), 0);

  EXPECT_THAT(Batches(), ElementsAre(ElementsAre("a", "b", "c", "d", "e"), ElementsAre("b", "c"),
                                     ElementsAre("e")));
  EXPECT_EQ(Stored("/t").size(), 5);
  // Some rows got through, so the retry comes without a pause. In the next test both rows are
  // refused, and the router waits.
  EXPECT_TRUE(clock().TakeSleeps().empty());
}

TEST_F(Puts, ABusyServerIsAskedAgainWithLongerPauses) {
  Start();
  Open();
  // Eleven replies refuse both rows and the twelfth request succeeds, which gives eleven pauses.
  // They grow by 100 ms and stay at 1000 ms once they reach it.
  for (int i = 0; i < 11; ++i) tables().ScriptRows("/t", PutProc, {EAGAIN, EAGAIN});
  ASSERT_EQ(Put("a"), 0);
  ASSERT_EQ(Put("b"), 0);
  ASSERT_EQ(puts().FlushPutBuffers(), 0);

  std::vector<int64_t> pauses;
  for (const Duration pause : clock().TakeSleeps()) {
    pauses.push_back(std::chrono::duration_cast<milliseconds>(pause).count());
  }
  EXPECT_THAT(pauses, ElementsAre(100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000));
  EXPECT_EQ(Stored("/t").size(), 2);
}

TEST_F(Puts, AFailedFlushIsReportedOnceToTheNextPut) {
  Start();
  Open({.splitKeys = {"m"}});
  // "a" and "x" belong to different tablets, hence to different buffers. Only one failure is
  // scripted, yet both rows are reported as failed.
  tables().ScriptRows("/t", PutProc, {EINVAL});
  ASSERT_EQ(Put("a"), 0);
  ASSERT_EQ(Put("x"), 0);
  // Neither waiting for the row nor another buffer's flush takes the error, and what was put after
  // it is not sent until somebody has been told.
  puts().FlushRange("a");
  puts().FlushRange("x");
  EXPECT_THAT(recorder_.Reports(), ElementsAre(Pair("a", EINVAL), Pair("x", EINVAL)));

  // The put that brings the news is itself refused, so "b" is never stored. It gets EIO whatever
  // the row's own error was, here EINVAL. That uses the error up, and "c" is taken as usual.
  EXPECT_EQ(Put("b"), EIO);
  EXPECT_EQ(Put("c"), 0);
  EXPECT_EQ(puts().FlushPutBuffers(), 0);
  EXPECT_THAT(Stored("/t"), ElementsAre(Pair("c", "v")));
}

TEST_F(Puts, AFlushFailsWithAnErrorThatNoRetryMends) {
  Start();
  Open();
  // Positive results come from a server's status, negative ones from the client itself. A row
  // status of 99 becomes EINVAL, while EACCES is passed on as it is, even when the row before it
  // succeeded.
  const std::pair<std::function<void()>, int> cases[] = {
      {[this] { cluster().On(PutProc).Fail(EACCES); }, EACCES},
      {[this] {
         tables().ScriptRows("/t", PutProc, {0, EACCES});
       },
       EACCES},
      {[this] {
         tables().ScriptRows("/t", PutProc, {0, 99});
       },
       EINVAL},
      // The tablet that a fresh lookup finds is the one that said it was stale.
      {[this] { cluster().On(PutProc).Fail(ESTALE); }, ESTALE},
      {[this] {
         // One row status for a request of two rows: the client cannot tell what became of the
         // second, so it fails the flush.
         PutResponse short_;
         short_.set_status(0);
         short_.add_row_status(0);
         cluster().On(PutProc).Reply(short_);
       },
       -EINVAL},
  };
  for (const auto& [fault, expected] : cases) {
    fault();
    ASSERT_EQ(Put("a"), 0);
    ASSERT_EQ(Put("b"), 0);
    // Returning the error here also uses it up. Otherwise the first put of the next case would get
    // EIO.
    EXPECT_EQ(puts().FlushPutBuffers(), expected);
    cluster().ClearFaults();
  }
}

TEST_F(Puts, EachUserAndKindOfRowHasItsOwnRequest) {
  Start();
  Open();
  ASSERT_EQ(Put("a"), 0);
  const gid_t groups[] = {4000};
  // The user is read when the row is put, not when it is flushed: the identity is reset before the
  // flush, and "b" still arrives as 4000.
  SetThreadLocalUserInfo(4000, groups);
  ASSERT_EQ(Put("b"), 0);
  SetThreadLocalDefaultUserInfo();
  Recorder other;
  ASSERT_EQ(puts().PutRow(MakeRow(other, "c")), 0);
  ASSERT_EQ(puts().FlushPutBuffers(), 0);

  std::vector<std::pair<std::string, uint32_t>> uids;
  for (const ArrivedRow& row : tables().Arrivals("/t")) uids.emplace_back(row.key, row.uid);
  const uint32_t own = ProcessIdentity().uid;
  EXPECT_THAT(uids, UnorderedElementsAre(Pair("a", own), Pair("b", 4000), Pair("c", own)));
  // "a" and "c" have the same user and tablet but different owners, and that alone keeps them in
  // separate requests.
  EXPECT_EQ(Batches().size(), 3);
  EXPECT_EQ(other.NumReports(), 1);
}

TEST_F(Puts, RowsAreCheckedBeforeTheyAreTaken) {
  Start();
  Open();
  struct Empty final : CellRow {
    // A declared size of zero is refused by PutRow, before any encoding.
    explicit Empty(RowOwner& owner) : CellRow(owner, 0, "k") {}
    int EncodeCells(CompressedRow*, RowColEncoder&) override { return 0; }
  };
  EXPECT_EQ(puts().PutRow(std::make_unique<Empty>(recorder_)), EINVAL);

  struct Huge final : CellRow {
    // One byte more than the limit. Only the declared size is looked at, so nothing that large has
    // to be allocated.
    explicit Huge(RowOwner& owner) : CellRow(owner, PutRouter::kMaxRowSize + 1, "k") {}
    int EncodeCells(CompressedRow*, RowColEncoder&) override { return 0; }
  };
  {
    // The limit that the refusal names is the largest size kept.
    const TraceCapture trace;
    EXPECT_EQ(puts().PutRow(std::make_unique<Huge>(recorder_)), E2BIG);
    EXPECT_TRUE(trace.Contains("key = k, size = 2147483647, limit = 2147483646")) << trace.Text();
  }

  // A row whose families' lengths are not what it wrote fails its buffer.
  struct Lying final : CellRow {
    // The declared size is acceptable and PutRow takes the row. The family's length is never set,
    // so it disagrees with the bytes written, and the flush fails before a request is sent. The
    // one report at the end is this row's; the two refused rows get none.
    explicit Lying(RowOwner& owner) : CellRow(owner, 10, "k") {}
    int EncodeCells(CompressedRow* header, RowColEncoder& encoder) override {
      (void)encoder.PutColumn("c");
      (void)encoder.PutValue(1, true);
      (void)encoder.PutBinary("v");
      header->add_families()->set_id(1);
      return 0;
    }
  };
  ASSERT_EQ(puts().PutRow(std::make_unique<Lying>(recorder_)), 0);
  EXPECT_EQ(puts().FlushPutBuffers(), EINVAL);
  EXPECT_EQ(cluster().Count(PutProc), 0);
  EXPECT_EQ(recorder_.NumReports(), 1);
}

TEST_F(Puts, TheMutationsOfARowTravelTogether) {
  Start();
  Open();
  // Small enough for the eight parts of "m" to exceed it, which shows that a row's parts are kept
  // together even when the target size is passed.
  TARGET_PUTBUFFER_SIZE = 100;
  ASSERT_EQ(Put("a"), 0);
  std::vector<std::unique_ptr<RowInfo>> parts;
  for (int i = 0; i < 8; ++i) {
    parts.push_back(std::make_unique<TestRow>(
        recorder_, "m", std::vector<TestCell>{{.column = "c" + std::to_string(i)}}));
  }
  ASSERT_EQ(puts().PutRowMut("m", std::move(parts)), 0);
  ASSERT_EQ(Put("z"), 0);
  ASSERT_EQ(puts().FlushPutBuffers(), 0);
  // The large row joins the small one, and the next row has to go elsewhere.
  std::vector<std::string> withMutation(8, "m");
  withMutation.insert(withMutation.begin(), "a");
  EXPECT_THAT(Batches(), UnorderedElementsAre(withMutation, ElementsAre("z")));
}

TEST_F(Puts, ABufferTakesNoMorePagesThanARequestCarries) {
  Start();
  Open();
  // Both byte limits are moved out of reach, so that neither of them closes the buffer or holds up
  // a put.
  TARGET_PUTBUFFER_SIZE = 1ULL << 40;
  PUT_BUFFER_MEMORY_THRESHOLD = 1ULL << 40;
  // Rows that say they are as large as a row may be, but are small.
  struct Declared final : CellRow {
    Declared(RowOwner& owner, std::string key)
        : CellRow(owner, PutRouter::kMaxRowSize, std::move(key)) {}
    int EncodeCells(CompressedRow* header, RowColEncoder& encoder) override {
      encoder.Reset();
      (void)encoder.PutColumn("c");
      (void)encoder.PutValue(1, true);
      (void)encoder.PutBinary("v");
      FamilyValueIndex* family = header->add_families();
      family->set_id(1);
      // Unlike the declared size, the family's length has to match what was encoded, or the buffer
      // would fail.
      family->set_length(encoder.BlockBytes());
      return 0;
    }
  };
  for (const char* key : {"a", "b", "c", "d"}) {
    ASSERT_EQ(puts().PutRow(std::make_unique<Declared>(recorder_, key)), 0);
  }
  ASSERT_EQ(puts().FlushPutBuffers(), 0);
  // Three rows of the largest declared size fit into one buffer, and the fourth starts another.
  EXPECT_THAT(Batches(), UnorderedElementsAre(ElementsAre("a", "b", "c"), ElementsAre("d")));
}

// The caller's own encoding, as the C interface passes it.
struct EncodedPut {
  // The bytes contain zeros, so the literal needs its s suffix: a plain C string would end at the
  // first one. The payload length covers key and cells, the family's length only the cells. The
  // iovec points into this object's own string, so the object has to stay in place until its
  // callback has run.
  explicit EncodedPut(const std::string& key) : bytes(key + "\x84\1\0c\x90\1\0\0\0\0\0\0\0\1v"s) {
    row.set_compressedkeylength(key.size());
    row.set_payloadlength(bytes.size());
    FamilyValueIndex* family = row.add_families();
    family->set_id(1);
    family->set_length(bytes.size() - key.size());
    iov = {bytes.data(), bytes.size()};
  }

  // The result is written before the atomic flag, so a thread that sees `done` also sees the
  // result.
  static void Done(void* arg, int result) {
    auto* put = static_cast<EncodedPut*>(arg);
    put->result = result;
    put->done = true;
  }

  std::string bytes;
  CompressedRow row;
  iovec iov{};
  int result = -1;
  std::atomic<bool> done{false};
};

TEST_F(Puts, EncodedRowsAreCalledBackAndFlushedByStream) {
  Start();
  Open();
  EncodedPut first("a"), second("b"), other("c");
  ASSERT_EQ(puts().PutRow(7, first.row, {&first.iov, 1}, &EncodedPut::Done, &first), 0);
  // The two stream numbers share their low 32 bits and differ only above them. Flushing stream 7
  // sends the whole buffer, so the other stream's row goes along: one request, three callbacks.
  ASSERT_EQ(puts().PutRow(1ULL << 40 | 7, other.row, {&other.iov, 1}, &EncodedPut::Done, &other),
            0);
  ASSERT_EQ(puts().PutRow(7, second.row, {&second.iov, 1}, &EncodedPut::Done, &second), 0);
  EXPECT_EQ(puts().FlushPutBuffers(7), 0);
  EXPECT_TRUE(first.done && second.done && other.done);
  EXPECT_EQ(first.result, 0);
  const auto requests = cluster().Requests<PutRequest>(PutProc);
  ASSERT_EQ(requests.size(), 1);
  EXPECT_TRUE(requests[0].request.isreplop());

  EncodedPut wrong("d");
  // A payload length that disagrees with the iovec is refused at once, and the callback does not
  // run. The return value is all that the caller gets.
  wrong.row.set_payloadlength(wrong.bytes.size() + 1);
  EXPECT_EQ(puts().PutRow(7, wrong.row, {&wrong.iov, 1}, &EncodedPut::Done, &wrong), EINVAL);
  EXPECT_FALSE(wrong.done);

  // Their failures are for the callbacks alone.
  tables().ScriptRows("/t", PutProc, {EINVAL});
  EncodedPut failing("e");
  ASSERT_EQ(puts().PutRow(7, failing.row, {&failing.iov, 1}, &EncodedPut::Done, &failing), 0);
  EXPECT_EQ(puts().FlushPutBuffers(7), EINVAL);
  EXPECT_EQ(failing.result, EINVAL);
  EXPECT_EQ(Put("f"), 0);
}

// The flush keeps the sign of its own result, as the table client gives it, but what a row's owner
// is told is a positive errno value, as a server's status is.
TEST_F(Puts, RowsAreToldTheErrorOfTheirFlushAsAPositiveNumber) {
  Start();
  Open();
  // The tablet is known before its container's servers are forgotten.
  ASSERT_EQ(Put("warm"), 0);
  ASSERT_EQ(puts().FlushPutBuffers(), 0);
  const uint32_t tabletContainer = tables().TabletsOf("/t").at(0).fid.cid();
  PutResponse noStatuses;
  noStatuses.set_status(0);

  const struct {
    const char* what;
    std::function<void()> fault;
    int flushed;
  } cases[] = {
      {"no server is known for the tablet",
       [&] {
         // The tablet stays known but its container has no servers, and the failing lookup cannot
         // supply any. The flush reports -ENOENT, not the lookup's EACCES.
         client().cidCache().RemoveEntryForCid(tabletContainer);
         cluster().On(duda::ContainerLookupProc).Always().Fail(EACCES);
       },
       -ENOENT},
      {"a reply without the rows' statuses",
       [&] { cluster().On(PutProc).Always().Reply(noStatuses); }, -EINVAL},
      {"the server refuses the rows", [&] { cluster().On(PutProc).Always().Fail(EACCES); }, EACCES},
  };
  // Two buffers are flushed in each case, one for the stream and one for the recorder's row, so
  // the faults are set to stay on until they are cleared. The case's name serves as the key, which
  // finds its report among those of earlier cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    const std::string key = c.what;
    EncodedPut encoded("encoded " + key);
    ASSERT_EQ(Put(key), 0);
    ASSERT_EQ(puts().PutRow(7, encoded.row, {&encoded.iov, 1}, &EncodedPut::Done, &encoded), 0);
    EXPECT_EQ(puts().FlushPutBuffers(7), c.flushed);
    EXPECT_EQ(puts().FlushPutBuffers(), c.flushed);
    EXPECT_EQ(encoded.result, Positive(c.flushed));
    EXPECT_THAT(recorder_.Reports(), testing::Contains(Pair(key, Positive(c.flushed))));
    cluster().ClearFaults();
  }
  EXPECT_EQ(Put("after"), 0);
  EXPECT_EQ(puts().FlushPutBuffers(), 0);
  EXPECT_TRUE(Stored("/t").contains("after"));
}

TEST_F(Puts, PutsWaitWhileTooMuchIsInFlight) {
  Start();
  Open({.splitKeys = {"b", "c", "d"}});
  TARGET_PUTBUFFER_SIZE = 1000;
  // Each tablet gets 40 rows with values of 100 bytes, at least 16000 bytes in all, so the putter
  // must run into this limit while replies are held back. It needs a thread of its own because its
  // puts will block.
  PUT_BUFFER_MEMORY_THRESHOLD = 3000;
  cluster().On(PutProc).Stall();
  std::atomic<int> done{0};
  std::thread putter([&] {
    for (const char* tablet : {"a", "b", "c", "d"}) {
      for (int i = 0; i < 40; ++i) {
        if (Put(tablet + std::to_string(i), std::string(100, 'v')) == 0) ++done;
      }
    }
  });
  ASSERT_TRUE(Eventually([&] { return cluster().Count(PutProc) >= 3; }));
  // Gives the putter time to go on if nothing held it back. Fewer than 160 finished puts then
  // means that it is waiting.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LT(done, 160);
  // Has to come before the join, as the putter cannot finish until replies free some of the
  // memory.
  cluster().Release();
  putter.join();
  EXPECT_EQ(puts().FlushPutBuffers(), 0);
  EXPECT_EQ(Stored("/t").size(), 160);
}

TEST_F(Puts, ALonePutLeavesWithThePeriodicFlusher) {
  Start();
  Open();
  {
    // The buffer leaves once it is a few seconds old, however slow the machine.
    const auto held = clock().Hold();
    ASSERT_EQ(Put("a"), 0);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(cluster().Count(PutProc), 0);
  }
  clock().Advance(std::chrono::seconds(7));
  // No flush is called in this test. The report comes from another thread, so it has to be waited
  // for.
  EXPECT_TRUE(Eventually([this] { return recorder_.NumReports() == 1; }));
  EXPECT_EQ(Stored("/t").size(), 1);
}

}  // namespace
}  // namespace tovi::fs::test
