/*
 * Checks how tablets take puts and answer scans, down to the bytes on the wire. Put gathers rows
 * as request records plus one run of data, and the fixture's Send adds the tablet and finds the
 * server that has it. Tables are filled and inspected through TableControl, so one side of an
 * exchange is checked by other means. The tablet member names the target of each request and must
 * be updated when a tablet moves.
 */
#include <functional>

#include <gmock/gmock.h>

#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/table_control.h"
#include "tests/cluster/tests/wire.h"

namespace tovi::fs::test {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Column "a" with the value "x" at version 5.
const std::string kCell = "\x84\1\0a\x90\5\0\0\0\0\0\0\0\1x"s;

// Row keeps the record and the data in step. A test that spoils one of them afterwards creates a
// mismatch, while a bad block given to Row still gets a right checksum and fails for its content.
struct Put {
  Put& Row(const std::string& key, const std::string& block) {
    CompressedRow& row = *request.add_compressedrows();
    row.set_compressedkeylength(key.size());
    row.set_payloadlength(key.size() + block.size());
    // An empty block gives a row without families, which is the form that a delete of a whole row
    // needs.
    if (!block.empty()) {
      row.add_families()->set_id(1);
      row.mutable_families(0)->set_length(block.size());
    }
    uint32_t crc = 0;
    // Byte i is shifted by i % 4 * 8 bits and xored in. The count runs on from the key into the
    // block and starts again for each row.
    for (int i = 0; const uint8_t byte : key + block) crc ^= uint32_t{byte} << i++ % 4 * 8;
    row.set_crc(crc);
    data += key + block;
    return *this;
  }

  PutRequest request;
  std::string data;
};

class Rows : public testing::Test {
 protected:
  explicit Rows(const ClusterSetup& setup = {}) : cluster(setup) {
    tables.Make("/t", {.families = {{.name = "f", .maxVersions = 3}, {.name = "g"}}});
    tablet = tables.TabletsOf("/t").at(0).fid;
  }

  template <typename Reply>
  Outcome<Reply> Send(DBProg procedure, auto request, const std::string& data = {}) const {
    *request.mutable_tablet() = tablet;
    // Version 0 is older than the table's schema, which a scan reports back in schemaversionold.
    request.set_schemaversion(0);
    // The first holder is looked up for each call, because a stopped server or a moved tablet
    // changes it.
    return wire.Call<Reply>(cluster.HoldersOf(tablet.cid()).at(0), procedure, request, data);
  }

  PutResponse Send(Put put) const {
    put.request.set_isreplop(false);
    return Send<PutResponse>(PutProc, put.request, put.data).reply;
  }

  Outcome<ScanResponse> Scan(const std::string& startKey, RowConstraint constraint = {}) const {
    ScanRequest request;
    request.set_startkey(startKey);
    request.set_bufsz(64 << 10);
    request.set_clientid(1);
    *request.mutable_constraint() = std::move(constraint);
    return Send<ScanResponse>(ScanProc, request);
  }

  TestCluster cluster;
  const TableControl tables{cluster};
  const Wire wire{cluster};
  FidMsg tablet;
};

TEST_F(Rows, AFaultyPutIsAViolationAndStoresNoRow) {
  const auto second = [](Put& put) { return put.request.mutable_compressedrows(1); };
  const std::pair<const char*, std::function<void(Put&)>> cases[] = {
      {"checksum", [](Put& put) { put.data.back() ^= 1; }},
      {"key order", [](Put& put) { put.Row("a", kCell); }},
      {"beyond the bytes", [](Put& put) { put.data.pop_back(); }},
      {"more data", [](Put& put) { put.data += '\0'; }},
      {"longer than its key", [&](Put& put) { second(put)->clear_families(); }},
      {"delete of a row has families", [&](Put& put) { second(put)->set_isdelete(true); }},
      {"neither a map", [](Put& put) { put.Row("z", kCell.substr(4)); }},
      {"follows the delete", [](Put& put) { put.Row("z", "\x81"s + std::string(9, '\0')); }},
      {"wider", [](Put& put) { put.Row("z", "\x84\0\0\x91\5\0\0\0\0\0\0\0\1\0x"s); }},
      // The last value lacks its flag.
      {"beyond the bytes", [](Put& put) { put.Row("z", "\x84\0\0\x10\5\0\0\0\0\0\0\0\1x"s); }},
  };
  for (const auto& [complaint, spoil] : cases) {
    // Each case starts with two good rows. The table is still empty at the end, so one bad row
    // makes the server refuse the good ones with it.
    Put put = Put().Row("a", kCell).Row("b", kCell);
    spoil(put);
    EXPECT_NE(Send(put).status(), 0) << complaint;
    EXPECT_THAT(cluster.TakeViolations(), ElementsAre(HasSubstr(complaint)));
  }
  EXPECT_THAT(tables.Keys("/t"), IsEmpty());
}

TEST_F(Rows, EachKindOfDeleteTakesWhatItShould) {
  // The s suffix keeps the zero bytes; as a plain literal this would be one byte long. The eight
  // bytes are a little-endian version, and newest is the largest int64_t, as in kServerTime.
  const std::string upTo2 = "\2\0\0\0\0\0\0\0"s;
  const std::string newest = "\xff\xff\xff\xff\xff\xff\xff\x7f"s;
  Put wholeRow = Put().Row("k", "");
  wholeRow.request.mutable_compressedrows(0)->set_isdelete(true);
  wholeRow.request.mutable_compressedrows(0)->set_timestamp(2);
  // In turn these delete exactly version 2, the newest version, a column up to 2, family 1 up to
  // 2, and the row up to 2. Column "c" is in family 2, so only the last of these takes it.
  const std::pair<Put, std::string> cases[] = {
      {Put().Row("k", "\x84\1\0a\x94"s + upTo2), "a3 a1 b1 c1 "},
      {Put().Row("k", "\x84\1\0a\x94"s + newest), "a2 a1 b1 c1 "},
      {Put().Row("k", "\x84\1\0a\x81"s + upTo2), "a3 b1 c1 "},
      {Put().Row("k", "\x81" + upTo2), "a3 c1 "},
      {wholeRow, "a3 "},
      // No delete, but the family keeps only three versions.
      {Put().Row("k", kCell), "a5 a3 a2 b1 c1 "},
  };
  for (const auto& [put, expected] : cases) {
    // Putting the cells again restores what the round before deleted. The case that adds a5 must
    // stay last, as nothing would remove a5 again.
    tables.Put("/t", {{"k", 1, "a", 2}, {"k", 1, "b", 1}, {"k", 1, "a", 3}, {"k", 1, "a", 1}});
    tables.Put("/t", {{"k", 2, "c", 1}});
    EXPECT_THAT(Send(put).row_status(), ElementsAre(0));
    std::string left;
    for (const TableCell& cell : tables.Cells("/t")) {
      left += cell.column + std::to_string(cell.version) + " ";
    }
    EXPECT_EQ(left, expected);
  }
}

TEST_F(Rows, AScanGivesWhatItsConstraintSelects) {
  tables.Put("/t", {{"k", 1, "a", 4, "w"}, {"k", 1, "a", 5, "x"}, {"k", 1, "a", 6, "y"}});
  tables.Put("/t", {{"k", 1, "b", 5}, {"k", 2, "a", 5}, {"l", 2, "a", 5}});
  RowConstraint constraint;
  // The limit is exclusive: of versions 4, 5 and 6, the newest one below it is 5. Without a number
  // of versions, one is returned.
  constraint.set_maxtimestamp(6);
  constraint.add_qualifiers()->set_family(1);
  constraint.mutable_qualifiers(0)->add_qualifiers("a");
  EXPECT_EQ(Scan("", constraint).data, "k" + kCell);

  constraint.set_maxversions(2);
  const auto scan = Scan("", constraint);
  EXPECT_EQ(scan.data, "k\x84\1\0a\x10\5\0\0\0\0\0\0\0\1x\x90\4\0\0\0\0\0\0\0\1w"s);
  ASSERT_EQ(scan.reply.rows_size(), 1);
  // The one byte left out is the key "k". Row "l" has nothing in family 1, so it is not returned
  // even as an empty row.
  EXPECT_EQ(scan.reply.rows(0).values(0).length(), scan.data.size() - 1);
  EXPECT_TRUE(scan.reply.schemaversionold());
}

TEST_F(Rows, TabletsAnswerOnlyForTheirRangeAndOutliveAServer) {
  tables.Split("/t", "m");
  // The script covers the first two rows and "c" is handled as usual. "m" is refused because the
  // split made it the first key of the next tablet.
  tables.ScriptRows("/t", PutProc, {0, EAGAIN});
  EXPECT_THAT(
      Send(Put().Row("a", kCell).Row("b", kCell).Row("c", kCell).Row("m", kCell)).row_status(),
      ElementsAre(0, EAGAIN, 0, ERANGE));
  EXPECT_EQ(Scan("").reply.nextkey(), "m");
  EXPECT_EQ(Scan("m").Result(), ERANGE);

  cluster.Stop(Node::Fs1);
  cluster.Restart(Node::Fs1);
  const FidMsg moved = tables.Move("/t", "a");
  EXPECT_EQ(Scan("").Result(), ESTALE);
  // The move gave the tablet a new fid, which later requests need. Merging with its neighbour
  // keeps that fid and extends the range to the table's end, so the next scan has no nextkey.
  tablet = moved;
  EXPECT_TRUE(tables.Merge("/t", "a"));
  const auto scan = Scan("");
  // "b" is absent because its scripted EAGAIN kept it from being stored.
  EXPECT_EQ(scan.data, "a" + kCell + "c" + kCell);
  EXPECT_FALSE(scan.reply.has_nextkey());

  cluster.Remove("/t");
  EXPECT_EQ(Scan("").Result(), ESTALE);
}

TEST_F(Rows, GeneratedRowsComeOnceEachAndInOrder) {
  // 2000 rows of 100 bytes are 200000 bytes, well over the 64 KiB buffer, so the scan has to be
  // continued several times.
  constexpr size_t kRows = 2000;
  constexpr size_t kRowBytes = 100;
  tables.Tune("/t", {.generatedRows = kRows});
  size_t seen = 0;
  // An empty key ends the loop, so it starts at "a", which sorts before "row".
  for (std::string next = "a"; !next.empty();) {
    const auto scan = Scan(next);
    ASSERT_EQ(scan.data.size(), scan.reply.rows_size() * kRowBytes);
    for (int i = 0; i < scan.reply.rows_size(); ++i) {
      ASSERT_EQ(scan.data.substr(i * kRowBytes, scan.reply.rows(i).keylength()),
                GeneratedKey(seen++));
    }
    next = scan.reply.nextkey();
  }
  EXPECT_EQ(seen, kRows);
  // The zeros inside 1090 must not end the loop in GeneratedKey, which tests the digit it is about
  // to fill, not the one it has written.
  EXPECT_EQ(GeneratedKey(1090), "row0000001090");
}

struct SecureRows : Rows {
  SecureRows() : Rows({.secure = true}) {}
};

TEST_F(SecureRows, APutInPlainTextIsAViolation) {
  // The refusal comes back as the status of the reply, and the violation must still be taken.
  EXPECT_EQ(Send(Put().Row("a", kCell)).status(), EACCES);
  EXPECT_THAT(cluster.TakeViolations(), ElementsAre(HasSubstr("plain text")));
}

}  // namespace
}  // namespace tovi::fs::test
