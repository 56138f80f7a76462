/*
 * Drives a Spill in memory and checks what it keeps for each row and what its readers accept. Rows
 * go in through StartRow, AddData and FinishRow, mostly by way of test::AddRow. The stored key
 * entry is then decoded by ParseKeyEntry, or walked value by value with
 * SpillKeyFamilyDataIterator. Damaged entries are built by hand to reach the parser's error paths.
 * The last tests need no Spill object: they search families and compare time ranges in
 * SpillMapEntry messages.
 */
#include "fs/bulkload/spill/spill.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fs/bulkload/spill/coding.h"
#include "fs/bulkload/spill/spill_iterator.h"
#include "fs/proto/dbspill.pb.h"
#include "tests/bulkload/spill/spill_fixture.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs {
namespace {

using test::Bytes;
using test::Cell;

// Decodes an entry in the spill's own format and copies the inline bytes out of the local buffer,
// so that the offsets in the returned descriptor can be applied to inlineBytes after buf is gone.
SpillKeyEntryDesc Parse(const Spill& spill, const Spill::IdxEntry* e, std::string* inlineBytes) {
  SpillKeyEntryDesc kd;
  char buf[Spill::kMaxInlineBytes];
  EXPECT_TRUE(Spill::ParseKeyEntry(spill.FmtVersion(), e->data, &kd, buf));
  inlineBytes->assign(buf, kd.InlineBufLen());
  return kd;
}

// Family 1 and 2 plain, 3 and 4 in memory.
TEST(SpillTest, InlinesSmallValuesAfterInMemoryOnes) {
  // The cases pin two limits: a plain value is inlined up to 32 bytes, and a row's inline bytes
  // stop at 160 in total. In-memory values take their place at once, so 100 + 61 = 161 sends the
  // second one to its run. Plain values wait until the row is finished and get what is left: 30
  // bytes after 140 would make 170, so they are not inlined.
  test::FakeSchema schema(4, {3, 4});
  const struct {
    const char* what;
    std::vector<Cell> cells;
    // Per value: inlined, and its offset.
    std::vector<std::pair<bool, uint32_t>> placed;
  } cases[] = {
      {"32 bytes of a plain family", {{1, std::string(32, 'a')}}, {{true, 0}}},
      {"33 bytes of a plain family", {{1, std::string(33, 'a')}}, {{false, 0}}},
      {"160 bytes in memory", {{3, std::string(160, 'm')}}, {{true, 0}}},
      {"161 bytes in memory", {{3, std::string(161, 'm')}}, {{false, 0}}},
      {"100 and 61 bytes in memory",
       {{3, std::string(100, 'm')}, {4, std::string(61, 'n')}},
       {{true, 0}, {false, 0}}},
      {"a waiting value goes after the in-memory one",
       {{1, std::string(10, 'a')}, {3, std::string(20, 'm')}},
       {{true, 20}, {true, 0}}},
      {"an in-memory value leaves no room for the waiting one",
       {{1, std::string(30, 'a')}, {3, std::string(140, 'm')}},
       {{false, 0}, {true, 0}}},
      {"waiting values in family order",
       {{2, std::string(5, 'b')}, {1, std::string(7, 'a')}},
       {{true, 7}, {true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new spill: a value that is not inlined has an offset within its family's
    // run, and that is 0 only while the run is empty.
    Spill spill(schema.Ids(), &schema, true);
    test::AddRow(&spill, "k", c.cells);
    std::string inlineBytes;
    const SpillKeyEntryDesc kd = Parse(spill, spill.FirstEntry(), &inlineBytes);
    ASSERT_EQ(kd.NumFamilies(), c.cells.size());
    for (size_t i = 0; i < c.cells.size(); ++i) {
      // Descriptors keep the order in which the cells were added, while waiting values are laid
      // out by family id. In the last case family 2 is value 0 but starts at offset 7, behind the
      // 7 bytes of family 1.
      const auto& v = kd.Value(i);
      EXPECT_EQ(v.Id(), uint32_t(c.cells[i].family));
      EXPECT_EQ(v.Inlined(), c.placed[i].first) << i;
      EXPECT_EQ(v.offset, c.placed[i].second) << i;
      EXPECT_EQ(v.length, c.cells[i].value.size());
      if (v.Inlined()) {
        EXPECT_EQ(inlineBytes.substr(v.offset, v.length), c.cells[i].value);
      }
    }
  }
}

// A row whose only value is empty leaves no trace in the counts: the 7 bytes of "dropped" would
// show in TotKeySize, which stays 0 because the row that is kept has an empty key.
TEST(SpillTest, DropsRowsWithoutValuesAndAcceptsAnEmptyKey) {
  test::FakeSchema schema(1);
  Spill spill(schema.Ids(), &schema, true);
  test::AddRow(&spill, "", {{1, "v"}});
  test::AddRow(&spill, "dropped", {{1, ""}});
  EXPECT_EQ(spill.NumKeys(), 1);
  EXPECT_EQ(spill.TotKeySize(), 0u);
  EXPECT_EQ(spill.TotCFSize(), 1u);
  spill.StartRow("z");
  ASSERT_EQ(spill.AddData(1, "w"), 0);
  RowMeta meta;
  // The delete mark belongs to the row as a whole and reaches the spill with FinishRow, so this
  // row is built by hand to pass its own RowMeta.
  meta.SetDeletes();
  spill.FinishRow(&meta);
  EXPECT_EQ(spill.NumKeys(), 2);
  EXPECT_EQ(spill.NumKeysWithDelete(), 1);
  EXPECT_EQ(spill.TotKeySize(), 1u);
  EXPECT_EQ(spill.FirstEntry()->key, "");
  EXPECT_EQ(spill.LastEntry()->key, "z");
  // Entries form a linked list in the order of the rows, and the dropped row must not leave a link
  // between "" and "z".
  EXPECT_EQ(spill.FirstEntry()->next, spill.LastEntry());
}

// "waits" has 5 bytes in a plain family, so it is held back until its row is finished. As
// FinishRow never comes for row "a", StartRow for "b" has to forget the value, or it would turn up
// among the inline bytes of "b".
TEST(SpillTest, RowLeftUnfinishedLeavesNoValueWaiting) {
  test::FakeSchema schema(2);
  Spill spill(schema.Ids(), &schema, true);
  spill.StartRow("a");
  ASSERT_EQ(spill.AddData(1, "waits"), 0);
  test::AddRow(&spill, "b", {{2, "yz"}});
  std::string inlineBytes;
  const SpillKeyEntryDesc kd = Parse(spill, spill.FirstEntry(), &inlineBytes);
  ASSERT_EQ(kd.NumFamilies(), 1u);
  EXPECT_EQ(kd.Value(0).Id(), 2u);
  EXPECT_EQ(inlineBytes, "yz");
}

// A row takes at most 64 families. Ids 1 to 64 fill it, so 65 gets E2BIG although the schema knows
// it, while 71 is outside the schema and a second value for family 1 is a repeat, both EINVAL. A
// refused value must change neither the row nor the totals.
TEST(SpillTest, RefusesUnknownRepeatedAndTooManyFamiliesUntouched) {
  test::FakeSchema schema(70);
  Spill spill(schema.Ids(), &schema, true);
  spill.StartRow("k");
  ASSERT_EQ(spill.AddData(1, std::string(50, 'a')), 0);
  EXPECT_EQ(spill.AddData(71, "x"), EINVAL);
  EXPECT_EQ(spill.AddData(1, "again"), EINVAL);
  for (int id = 2; id <= 64; ++id) ASSERT_EQ(spill.AddData(id, "v"), 0);
  EXPECT_EQ(spill.AddData(65, "v"), E2BIG);
  RowMeta meta;
  spill.FinishRow(&meta);

  // The total counts inlined values too: 50 bytes in the run of family 1 and 63 values of one
  // byte.
  EXPECT_EQ(spill.TotCFSize(), 50u + 63);
  // The 50 bytes are too many to inline and lie in the run. A size of 55 would mean that the
  // refused "again" had been appended.
  EXPECT_EQ(spill.FindWriter(1)->sz, 50u);
  EXPECT_EQ(spill.FindWriter(65)->sz, 0u);
  std::string inlineBytes;
  const SpillKeyEntryDesc kd = Parse(spill, spill.FirstEntry(), &inlineBytes);
  EXPECT_EQ(kd.NumFamilies(), 64u);
  EXPECT_EQ(kd.Value(0).length, 50u);
  // The next row may use family 1 again.
  spill.StartRow("l");
  EXPECT_EQ(spill.AddData(1, "b"), 0);
}

TEST(SpillTest, ParsesWhatItStoredInEitherFormat) {
  test::FakeSchema schema(2);
  for (bool v2 : {true, false}) {
    SCOPED_TRACE(v2);
    Spill spill(schema.Ids(), &schema, v2);
    // Family 2 comes first on purpose: both formats must give the values back in the order added,
    // not by id. The 40 bytes pass the 32-byte limit and stay out of the entry.
    test::AddRow(&spill, "k", {{2, "small"}, {1, std::string(40, 'b')}});
    std::string inlineBytes;
    const SpillKeyEntryDesc kd = Parse(spill, spill.FirstEntry(), &inlineBytes);
    ASSERT_EQ(kd.NumFamilies(), 2u);
    EXPECT_EQ(kd.Value(0).Id(), 2u);
    EXPECT_TRUE(kd.Value(0).Inlined());
    EXPECT_EQ(kd.Value(1).Id(), 1u);
    EXPECT_FALSE(kd.Value(1).Inlined());
    EXPECT_EQ(inlineBytes, "small");
    if (v2) {
      SpillKeyEntryDesc v1;
      // Version 1 is read with the same layout as version 2. Parsing also succeeds without a
      // buffer for the inline bytes, although this entry has 5 of them.
      EXPECT_TRUE(Spill::ParseKeyEntry(1, spill.FirstEntry()->data, &v1, {}));
    }
  }
}

// A format-2 entry: a header, then (id, offset, length) per value, then inline bytes.
std::string EntryV2(uint32_t nFam, uint32_t inlineLen, std::vector<std::array<uint32_t, 3>> values,
                    const std::string& inlineBytes) {
  std::string out;
  // The low 10 bits hold the number of values and the bits above them the inline length: 1 value
  // with 3 inline bytes gives 1 + 3 * 1024 = 3073. Both numbers are taken as given and not
  // compared with the other arguments, which lets a case lie about them. In a value's id word, the
  // top bit means inlined.
  PutFixed32(&out, nFam | inlineLen << 10);
  for (const auto& v : values)
    for (uint32_t word : v) PutFixed32(&out, word);
  return out + inlineBytes;
}

TEST(SpillTest, ReadersRefuseDamagedKeyEntries) {
  // 200 inline bytes are more than the 160 that a row may have, so copying them would overrun the
  // caller's buffer.
  SpillKeyEntry tooMuchInline;
  tooMuchInline.add_values()->set_inlined(true);
  tooMuchInline.set_inlinevalue(std::string(200, 'i'));
  SpillKeyEntry inlinedPastTheEnd;
  SpillKeyEntry_FamilyValue* value = inlinedPastTheEnd.add_values();
  value->set_inlined(true);
  // Offset 2 plus length 2 ends at 4, one past the 3 bytes of "abc".
  value->set_offset(2);
  value->set_length(2);
  inlinedPastTheEnd.set_inlinevalue("abc");
  // One value more than the 64 that a row can hold.
  std::vector<std::array<uint32_t, 3>> many(65, {1, 0, 1});

  // An entry takes 4 + 12 * values + inline bytes, so 15 bytes cannot hold even one value, and one
  // value plus a stray byte makes 17 where 16 are expected. In the case that wraps, 0xFFFFFFFF + 2
  // is 1 in 32 bits, which would pass a plain check against 3. The bytes that are not a message
  // announce a field of 127 bytes and have one.
  const struct {
    const char* what;
    int version;
    std::string value;
    const char* trace;
  } cases[] = {
      {"15 bytes", 2, std::string(15, '\0'), "Invalid Key entry of sz 15"},
      {"a length that the header does not give", 2, EntryV2(1, 0, {{1, 0, 1}}, "x"),
       "Invalid Key entry sz 17 found, expectedSz 16"},
      {"more values than there is room for", 2, EntryV2(65, 0, many, ""), "Invalid Key entry"},
      {"more inline bytes than there is room for", 2,
       EntryV2(1, 200, {{0x80000001, 0, 1}}, std::string(200, 'i')), "Invalid Key entry"},
      {"an inlined value past the inline bytes", 2, EntryV2(1, 3, {{0x80000001, 2, 2}}, "abc"),
       "Invalid Key entry"},
      {"an inlined value whose offset wraps", 2,
       EntryV2(1, 3, {{0x80000001, 0xFFFFFFFF, 2}}, "abc"), "Invalid Key entry"},
      {"version 3", 3, EntryV2(1, 0, {{1, 0, 1}}, ""), "Invalid fmtversion 3"},
      {"version -1", -1, EntryV2(1, 0, {{1, 0, 1}}, ""), "Invalid fmtversion -1"},
      {"not a message", 0, Bytes({0x0A, 0x7F, 0x08}), "Invalid key entry"},
      {"a message with too many inline bytes", 0, tooMuchInline.SerializeAsString(),
       "Invalid Key entry"},
      {"a message inlining past its bytes", 0, inlinedPastTheEnd.SerializeAsString(),
       "Invalid Key entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps a trace left by an earlier one from satisfying this one's
    // check.
    test::TraceCapture capture;
    SpillKeyEntryDesc kd;
    char inlineBuf[Spill::kMaxInlineBytes];
    // Cut short, it must fail as cleanly as whole.
    for (size_t len : {c.value.size(), c.value.size() / 2}) {
      std::string copy = c.value.substr(0, len);  // on the heap, for the sanitizers
      EXPECT_FALSE(Spill::ParseKeyEntry(c.version, copy, &kd, inlineBuf)) << len;
    }
    // Checked after both attempts: the halved value may be refused for another reason, so the
    // expected text need only come from one of them.
    EXPECT_TRUE(capture.Contains(c.trace)) << capture.Text();
  }
}

TEST(SpillTest, IteratorCopiesOutEachValueAndGrowsTheBuffer) {
  test::FakeSchema schema(3);
  Spill spill(schema.Ids(), &schema, true);
  const std::string large(3000, 'L');
  test::AddRow(&spill, "a", {{3, std::string(100, 'x')}});
  // The values come back in the order added here, 2, 3, 1. Family 3's run already holds 100 bytes
  // from row "a", so reading from the start of the run would give 'x' instead of 'L'.
  test::AddRow(&spill, "b", {{2, "tiny"}, {3, large}, {1, std::string(50, 'y')}});

  std::unique_ptr<char[]> buf = std::make_unique<char[]>(10);
  size_t bufLen = 10;
  SpillKeyFamilyDataIterator it;
  // The iterator gets the addresses of the buffer and its length because it may replace both,
  // while the caller stays the owner.
  it.SetSpillIdxEntry(&spill, spill.LastEntry(), &buf, &bufLen);
  uint32_t id = 0;
  StringRef data;
  ASSERT_TRUE(it.GetNext(&id, &data));
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(data, "tiny");
  EXPECT_EQ(bufLen, 10u);
  ASSERT_TRUE(it.GetNext(&id, &data));
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(data, large);  // after row "a"'s value in the run
  // The buffer grows to twice the size needed, 2 * 3000, and the 50 bytes that follow fit without
  // another change.
  EXPECT_EQ(bufLen, 6000u);
  ASSERT_TRUE(it.GetNext(&id, &data));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(data, std::string(50, 'y'));
  EXPECT_FALSE(it.GetNext(&id, &data));
}

SpillMapEntry EntryWithFamilies(std::vector<std::pair<int, std::pair<int64_t, int64_t>>> ranges) {
  SpillMapEntry sme;
  for (auto [id, range] : ranges) {
    SpillMapEntry_FamilyEntry* family = sme.add_families();
    family->set_id(id);
    // A range given backwards, such as {1, 0}, leaves the time range unset, which is how a case
    // asks for a family without one.
    if (range.first <= range.second) {
      family->mutable_timerange()->set_mints(range.first);
      family->mutable_timerange()->set_maxts(range.second);
    }
  }
  return sme;
}

TEST(SpillTest, FindFamilyEntryStartsAfterTheLastAndWraps) {
  const SpillMapEntry sme = EntryWithFamilies({{10, {0, 1}}, {20, {0, 1}}, {30, {0, 1}}});
  int last = 7;  // 7 mod 3 starts at position 1
  // The search visits positions 1, 2 and 0 before it finds family 10. The position after the match
  // is stored, so the next search begins there; after family 30 that is 3, which wraps to 0 only
  // when it is used. A miss leaves it alone.
  EXPECT_EQ(Spill::FindFamilyEntry(&sme, 10, &last), &sme.families(0));
  EXPECT_EQ(last, 1);
  EXPECT_EQ(Spill::FindFamilyEntry(&sme, 30, &last), &sme.families(2));
  EXPECT_EQ(last, 3);
  EXPECT_EQ(Spill::FindFamilyEntry(&sme, 40, &last), nullptr);
  EXPECT_EQ(last, 3);
  const SpillMapEntry none;
  // With no families there is nothing to take the remainder by, so this must be answered before a
  // start position is worked out.
  EXPECT_EQ(Spill::FindFamilyEntry(&none, 10, &last), nullptr);
}

// Both ends of a range count as part of it, so 21 and 9 are the nearest times that miss [10, 20].
// A family without a stored range must be taken as overlapping, since nothing rules it out.
TEST(SpillTest, TimeCheckMarksOnlyFamiliesThatMayOverlap) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Family 1 holds [10, 20], family 2 has no range, family 3 is not in the spill.
  const SpillMapEntry sme = EntryWithFamilies({{1, {10, 20}}, {2, {1, 0}}});
  const struct {
    const char* what;
    int family;
    DBTimeRange asked;
    bool read;
    bool overlaps;
  } cases[] = {
      {"after the range", 1, {21, 30}, true, false},
      {"before the range", 1, {0, 9}, true, false},
      {"across its end", 1, {15, 30}, true, true},
      {"no range stored", 2, {100, 200}, true, true},
      {"not in the spill", 3, {0, 100}, true, false},
      {"not read", 1, {15, 30}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadConstraint constraint;
    // Family 9 is asked for in each case, so that leaving out c.family does not also leave the
    // list empty.
    constraint.families.push_back({9});
    if (c.read) constraint.families.push_back({c.family});
    TimeConstraint time;
    time.families_.push_back({c.family, c.asked, false});
    EXPECT_EQ(Spill::CheckOverlapAndUpdateTimeConstraint(&constraint, &sme, &time), c.overlaps);
    EXPECT_EQ(time.families_[0].overlaps, c.overlaps);
    // An overlap opens the upper end of the asked range: {15, 30} becomes 15 up to kMax. The lower
    // end stays, and without an overlap both ends do.
    EXPECT_EQ(time.families_[0].timeRange.maxts_, c.overlaps ? kMax : c.asked.maxts_);
    EXPECT_EQ(time.families_[0].timeRange.mints_, c.asked.mints_);
  }
}

}  // namespace
}  // namespace tovi::fs
