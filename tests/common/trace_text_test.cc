// Entries, formats, caller ids and the other pieces that a trace line is made of.

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>

#include "fs/common/trace/caller_id.h"
#include "fs/common/trace/entry_printer.h"
#include "fs/common/trace/format.h"
#include "fs/common/trace/printable.h"

namespace tovi::fs::test {
namespace {

using testing::EndsWith;

constexpr uint64_t kOne = 1;

TraceEntry EntryWith(const TraceArguments& arguments) {
  TraceEntry entry = {};
  entry.level = TraceLevel::Debug;
  entry.module = Module::Client;
  entry.fileId = FileId{12};
  entry.lineNo = 4735;
  entry.userDefID = 12345;
  entry.SetArguments(arguments);
  return entry;
}

TEST(TraceEntry, TypeAndLengthFollowTheArguments) {
  const TraceNumbers<16> sixteen = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  // Length counts 8 for each string and 1 for each number: one string and two numbers make 10.
  // Without strings the type equals the count of numbers. Order matters too: a string between two
  // numbers gives type 17, one after its number gives 21.
  const struct {
    TraceArguments arguments;
    int type;
    int length;
    const char* text;
  } cases[] = {
      {TraceArguments(), 0, 0, "%s%s%s%s %d"},
      {TraceArguments(sixteen), 16, 16, "%s%s%s%s 1"},
      {TraceArguments("a"), 17, 8, "a%s%s%s %d"},
      {TraceArguments(kOne, "a", kOne), 17, 10, "a%s%s%s 1"},
      {TraceArguments("a", "b", sixteen), 18, 32, "ab%s%s 1"},
      {TraceArguments("a", "b", "c", "d"), 19, 32, "abcd %d"},
      {TraceArguments("a", "b", "c"), 20, 24, "abc%s %d"},
      {TraceArguments(kOne, "a"), 21, 9, "a%s%s%s 1"},
      {TraceArguments(sixteen, "a", "b"), 22, 32, "ab%s%s 1"},
  };
  EntryPrinter printer;
  for (const auto& c : cases) {
    const TraceEntry entry = EntryWith(c.arguments);
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.length, c.length);
    // Strings and numbers are drawn separately, so %s finds the string even when a number came
    // first, and a conversion with nothing left is printed as it stands.
    EXPECT_THAT(std::string(printer.FullLine(entry, "%s%s%s%s %d")),
                EndsWith(std::string(" ") + c.text + "\n"));
  }
}

// At 8 per string and at most 16 numbers, type 17 allows lengths 8 to 24 and type 18 allows 16 to
// 32. Types 21 and 22 need a number as well, so 8 and 16 are too short. The format's literal text
// is dropped along with the arguments.
TEST(TraceEntry, ImpossibleTypeOrLengthPrintsNoArguments) {
  EntryPrinter printer;
  for (const auto& [type, length] :
       {std::pair{17, 7}, {17, 25}, {18, 15}, {18, 33}, {21, 8}, {22, 16}, {22, 255}, {23, 8}}) {
    TraceEntry entry = EntryWith(TraceArguments("text"));
    entry.type = type;
    entry.length = length;
    EXPECT_THAT(std::string(printer.FullLine(entry, "is %s")), EndsWith("Thread: 12345 \n"));
  }
}

TEST(EntryPrinter, PrintsLocalTimesAndTheHeader) {
  // POSIX reverses the sign, so this zone is two hours ahead of UTC. The tzset call makes the
  // change take effect.
  setenv("TZ", "TEST-2", 1);
  tzset();
  EntryPrinter printer;
  TraceEntry entry = EntryWith(TraceArguments(uint64_t{1024}));
  EXPECT_EQ(printer.HeaderLine(), "");

  // The result tells whether the printed time changed. Four decimals are kept, so 123456 and
  // 123499 microseconds both give 1234 and the second call returns false.
  EXPECT_TRUE(printer.FormatTime({86400 + 61, 123456}));
  EXPECT_FALSE(printer.FormatTime({86400 + 61, 123499}));
  EXPECT_EQ(printer.FullLine(entry, "User buffersize = %lld"),
            "1970-01-02 02:01:01,1234 DEBUG Client fs/client/fileclient/cc/client.cc:4735 "
            "Thread: 12345 User buffersize = 1024\n");

  printer.SetHeader({"host", 0x7f000001, 5660, 77, "", "Custom", {}});
  printer.FormatTime({0, 500});
  EXPECT_EQ(printer.HeaderLine(),
            "1970-01-01 02:00:00,0005 Program: NULL on Host: host IP: 127.0.0.1, Port: 5660, "
            "PID: 77\n");
  EXPECT_THAT(std::string(printer.FullLine(entry, "")), testing::HasSubstr(" DEBUG Custom fs/"));

  entry.timestamp = {5, 500};
  EXPECT_TRUE(printer.FormatShortTime(entry.timestamp));
  EXPECT_EQ(printer.ShortLine(entry, "%d"),
            "02:00:05 fs/client/fileclient/cc/client.cc:4735 1024\n");
  EXPECT_FALSE(printer.FormatShortTime(entry.timestamp));
  EXPECT_EQ(printer.ShortLine(entry, "%d"), "fs/client/fileclient/cc/client.cc:4735 1024\n");
  EXPECT_TRUE(printer.FormatTime(entry.timestamp));

  EXPECT_THAT(std::string(printer.FullLine(entry, std::string(5000, 'x'))), EndsWith("xx\n"));
}

TEST(TraceFormat, FollowsPrintfAndSurvivesAnyFormat) {
  // The arguments are one string, 65 and all ones, so %c gives A and a later %d gives -1.
  // Conversions that are not supported, such as %n, are printed unchanged and use up no argument:
  // the %d after three kinds of %n still gets 65.
  const std::pair<const char*, const char*> cases[] = {
      {"%04x|%-5s|%hhu", "0041|text |255"},
      {"%c %.2s %d", "A te -1"},
      {"%#o %lu", "0101 18446744073709551615"},
      {"%n%hn%lln %d", "%n%hn%lln 65"},
      {"%s %s %d %d %d", "text %s 65 -1 %d"},
      {"%ls %lc", "text A"},
      {"%*d %1$s %f %m", "%*d %1$s %f %m"},
      {"%2000000000d %.99999s", "%2000000000d %.99999s"},
      {"%------------------------------d", "%------------------------------d"},
      {"100%", "100%"},
      {"%0.", "%0."},
  };
  for (const auto& [format, expected] : cases) {
    char text[100];
    TextSink out(text);
    FormatTraceText(out, format, TraceArguments("text", uint64_t{65}, UINT64_MAX));
    EXPECT_STREQ(text, expected);
  }
}

TEST(CallerId, PrintsByModule) {
  // For DB, bit 62 must be set and bit 63 clear, or nothing is printed. The port starts at bit 32
  // and the address fills the low half, whereas NFSD has its address in the high half.
  constexpr uint64_t kPeer = kOne << 62 | uint64_t{8080} << 32 | 0x0a000001;
  const std::tuple<Module, uint64_t, std::string> cases[] = {
      {Module::Client, UINT64_MAX, "Thread: -1 "},
      {Module::DB, kPeer, "10.0.0.1:8080 "},
      {Module::DB, kPeer | kOne << 63, ""},
      {Module::DB, kPeer & ~(kOne << 62), ""},
      {Module::NFSD, uint64_t{0x0a000001} << 32 | 42, "10.0.0.1[0x2a] "},
      {Module::NFSD, uint64_t{0xff000001} << 32, "255.0.0.1[0] "},
  };
  for (const auto& [module, id, expected] : cases) {
    // A room of 4 leaves three characters and the terminator, while Needed still reports the full
    // length.
    for (const size_t room : {64, 4}) {
      std::vector<char> text(room);
      TextSink out(text);
      ModuleInfo(module).printId(out, id);
      EXPECT_EQ(text.data(), expected.substr(0, room - 1));
      EXPECT_EQ(out.Needed(), expected.size());
    }
  }
}

TEST(DumpPrintableString, EscapesAndStaysWithinItsBuffer) {
  const std::string_view bytes("a\0\\b\xff", 5);
  // An escape is written whole or not at all: a\x00 and its terminator need 6 bytes, so a room of
  // 5 holds only the a. The backslash is escaped too, which keeps it apart from real escapes.
  const std::tuple<std::string_view, size_t, const char*> cases[] = {
      {bytes, 16, "a\\x00\\x5cb\\xff"},
      {bytes, 6, "a\\x00"},
      {bytes, 5, "a"},
      {bytes, 1, ""},
      {"abc", 3, "ab"},
      {{}, 6, "(nil)"},
      {"", 3, "(n"},
  };
  for (const auto& [src, room, expected] : cases) {
    std::vector<char> dst(room, '#');
    EXPECT_STREQ(DumpPrintableString(src.data(), src.size(), dst.data(), room), expected);
  }
  char untouched = '#';
  DumpPrintableString("a", 1, &untouched, 0);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
}  // namespace tovi::fs::test
