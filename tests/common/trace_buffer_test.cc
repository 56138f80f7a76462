// One trace buffer: its modes, its log files, and decoding it after it was saved.

#include "fs/common/trace/trace_buffer.h"

#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include <gmock/gmock.h>

#include "fs/common/trace/printable.h"
#include "fs/common/trace/saved_buffer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

namespace files = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// An entry refers to its format by address. SavedBuffer writes the addresses of these two arrays
// to its format file, so entries must be recorded with the arrays themselves and not with copies
// of the text.
constexpr char kNumbered[] = "entry #%d of %d";
constexpr char kNamed[] = "file %s, mode %o";

// The numbers of the kNumbered lines.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> numbers;
  for (size_t at = 0; (at = text.find('#', at)) != std::string::npos;) {
    // Stepping past the '#' both starts the number and lets the next search move on. atoi stops at
    // the first character that is no digit, so "entry #12 of 99" gives 12.
    numbers.push_back(std::atoi(&text[++at]));
  }
  return numbers;
}

class TraceBuffer : public testing::Test {
 protected:
  void Start(GTraceMode mode, uint32_t maxLogSize = 1024) {
    // Size 1 makes a buffer of 1024 bytes, room for fifteen of the 64-byte entries that
    // Record(number) makes.
    const TraceOptions options = {
        .size = 1, .mode = mode, .logFile = path_.c_str(), .maxLogSize = maxLogSize};
    ASSERT_EQ(buffer_.Initialize(options), 0);
  }

  void Record(TraceLevel level, const char* format, const TraceArguments& arguments) {
    TraceEntry entry = {};
    entry.level = level;
    entry.fmt = format;
    entry.SetArguments(arguments);
    buffer_.Record(entry);
  }
  // An entry of 64 bytes.
  void Record(uint64_t number, TraceLevel level = TraceLevel::Info) {
    Record(level, kNumbered, TraceArguments(number, uint64_t{99}));
  }

  void SetHeader() {
    TraceHeader header;
    header.program = "tester";
    buffer_.SetHeader(header);
  }

  // Traces lines `step` apart until the log is past 1 MiB, its limit.
  void ExpectRotation(GTraceMode mode, Duration step) {
    TestClock& clock = TestClock::Install();
    // Without a mask, the mode checked below is the one the log itself asks for.
    umask(0);
    // Each older log holds its own name, so that its contents show where a rotation has moved it.
    for (const char* name : {"log.1", "log.2", "log.3", "log.4"}) dir_.Write(name, name);
    // A total of 3 MiB over five files would be less than 1 MiB each, so the limit is raised to 1
    // MiB.
    Start(mode, 3);
    SetHeader();

    // The size is looked at for the first line and then for every 10001st. By then it is past
    // 1 MiB.
    const std::string padding(kTraceTextBytes - 1, '.');
    for (uint64_t i = 0; i <= 10002; ++i) {
      clock.Advance(step);
      Record(TraceLevel::Info, "%s #%d", TraceArguments(std::string_view(padding), i));
    }
    buffer_.Dump();

    EXPECT_THAT(Numbers(Log()), ElementsAre(10001, 10002));
    EXPECT_THAT(Log(), MatchesRegex("[^\n]* Program: tester .*"));
    EXPECT_EQ(ModeOfLog(), 0600);
    EXPECT_EQ(Numbers(dir_.Read("log.1")).size(), 10001u);
    EXPECT_EQ(dir_.Read("log.2") + dir_.Read("log.3") + dir_.Read("log.4"), "log.1log.2log.3");
    EXPECT_FALSE(files::exists(path_ + ".5"));
  }

  std::string Log() const { return dir_.Read("log"); }
  int ModeOfLog() const { return static_cast<int>(files::status(path_).permissions()); }

  // The order matters: path_ is made from dir_, and buffer_ is destroyed first, while the
  // directory is still there.
  const TempDir dir_;
  const std::string path_ = dir_.Path() / "log";
  GTraceSingleThread buffer_;
};

TEST_F(TraceBuffer, HoldsEntriesUntilFullOrAnError) {
  Start(GTraceMode::DEFAULT);
  for (int i = 1; i <= 15; ++i) Record(i, TraceLevel::Warn);
  EXPECT_EQ(Log(), "");

  // Fifteen entries take 960 bytes and the sixteenth does not fit. The held ones are printed, and
  // it goes to the front, which leaves the current offset at 64.
  Record(16);
  EXPECT_THAT(Numbers(Log()), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  EXPECT_EQ(buffer_.Area().Offsets().current, 64u);

  files::resize_file(path_, 0);
  Record(17, TraceLevel::Err);
  // Nothing that the error has already brought out may be printed again.
  buffer_.Dump();
  EXPECT_THAT(Numbers(Log()), ElementsAre(16, 17));
}

TEST_F(TraceBuffer, SwitchingModesPrintsEachEntryOnce) {
  Start(GTraceMode::DEFAULT);
  SetHeader();
  Record(1);
  buffer_.SetMode(GTraceMode::CONTINUOUS);
  // Setting the mode that is already in force must print neither a message nor the header again.
  buffer_.SetMode(GTraceMode::CONTINUOUS);
  Record(2);
  buffer_.SetMode(GTraceMode::CONTINUOUS_SHORT);
  Record(3);
  ASSERT_EQ(buffer_.Resize(2048), 0);
  Record(4);
  buffer_.SetMode(GTraceMode::DEFAULT);
  Record(5);
  buffer_.Dump();

  // Entry 1 is held back until continuous mode starts, and entry 5 until the Dump. Those between
  // are printed at once and must not reappear when the mode or the size changes.
  EXPECT_THAT(Numbers(Log()), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(Log(), MatchesRegex("Setting continuous mode\n[^\n]*tester[^\n]*\n"
                                  "[^\n]*INFO[^\n]*\n[^\n]*INFO[^\n]*\n"
                                  "Setting continuous short mode\n[^\n]*tester[^\n]*\n"
                                  "[0-9:]{8} fs/[^\n]*\n"
                                  "[*]{6} Resizing trace buffer new size is 2048 bytes.\n[^\n]*\n"
                                  "Unsetting continuous mode\n[^\n]*INFO[^\n]*\n"));
}

TEST_F(TraceBuffer, PrintsNewestFirstAndDumpsOldestFirstAcrossAResize) {
  Start(GTraceMode::DEFAULT);
  char text[1000];
  EXPECT_EQ(buffer_.Print(text), 0u);

  SetHeader();
  Record(1);
  Record(2);
  // A size below 1024 is refused and the buffer keeps its entries. The second resize to 4096
  // changes no size, but must not lose or repeat entries either.
  EXPECT_EQ(buffer_.Resize(1023), EINVAL);
  ASSERT_EQ(buffer_.Resize(4096), 0);
  Record(3);
  ASSERT_EQ(buffer_.Resize(4096), 0);

  const size_t length = buffer_.Print(text);
  EXPECT_EQ(length, std::strlen(text));
  EXPECT_THAT(text, MatchesRegex("[^\n]* Program: tester .*"));
  EXPECT_THAT(Numbers(text), ElementsAre(3, 2, 1));
  for (const size_t room : {size_t{0}, size_t{10}, length - 5, length}) {
    std::vector<char> small(room);
    // Print returns the number of bytes it has written, not the number it would need, so a text
    // that is cut short fills the room exactly.
    EXPECT_EQ(buffer_.Print(small), room);
  }

  // Print does not mark entries as printed, so the first Dump still writes all three. The second
  // finds nothing new.
  buffer_.Dump();
  buffer_.Dump();
  EXPECT_THAT(Numbers(Log()), ElementsAre(1, 2, 3));
}

TEST_F(TraceBuffer, ALogThatCannotBeCreatedFailsInitialisation) {
  // A directory in the place of the log makes opening it for writing fail.
  files::create_directory(path_);
  CaptureStderr();
  EXPECT_EQ(GTrace().Initialize({.logFile = path_.c_str()}), EINVAL);
  EXPECT_EQ(GetCapturedStderr(),
            "ERROR(Is a directory) Failed to create log file " + path_ + " for trace buffer\n");
}

TEST_F(TraceBuffer, ALogRotatesOnceItHasGrownToItsLimit) {
  ExpectRotation(GTraceMode::DEFAULT, std::chrono::milliseconds(1));
}

// Its lines carry a time only once a second, and only those count towards the next look.
TEST_F(TraceBuffer, AShortLogRotatesToo) {
  ExpectRotation(GTraceMode::CONTINUOUS_SHORT, std::chrono::seconds(1));
}

TEST_F(TraceBuffer, TheTotalSizeSetsTheNumberAndSizeOfTheFiles) {
  // The total, in MiB, is shared between five files: 1024 / 5 gives 204. At 20480 there are ten
  // files of 2048 each, and a share below one becomes 1.
  const std::tuple<uint32_t, int, uintmax_t> cases[] = {
      {3, 5, 1}, {1024, 5, 204}, {10240, 5, 2048}, {20480, 10, 2048}};
  for (const auto& [total, numFiles, limitMiB] : cases) {
    const TempDir dir;
    const std::string path = dir.Write("log", "");
    for (const bool reached : {false, true}) {
      // First one byte below the limit, then exactly at it, which already counts as reached.
      files::resize_file(path, (limitMiB << 20) - !reached);
      TraceLog log;
      ASSERT_EQ(log.Open(path.c_str(), total), 0);
      EXPECT_EQ(log.IsLogFileReachedLimit(), reached) << total;
      // Twelve rotations are more than the ten files of the largest case, so a surplus file would
      // show in the count.
      for (int i = 0; reached && i < 12; ++i) ASSERT_TRUE(log.RotateLog());
    }
    EXPECT_EQ(std::distance(files::directory_iterator(dir.Path()), {}), numFiles);
  }
}

TEST_F(TraceBuffer, AFailedRotationLosesNoLine) {
  dir_.Write("log", "earlier\n");
  // These make log.1 to log.4 directories with something in them, and a file cannot be renamed
  // over such a directory.
  for (const char* blocker : {"log.1/x", "log.2/x", "log.3/x", "log.4/x"}) dir_.Write(blocker, "");
  TraceLog log;
  ASSERT_EQ(log.Open(path_.c_str(), 5), 0);
  EXPECT_EQ(ModeOfLog(), 0600);

  CaptureStderr();
  log.Write("before\n");
  EXPECT_FALSE(log.RotateLog());
  // After the failed rotation, writing goes on in the same file, behind what it held before it was
  // opened.
  log.Write("after\n");
  log.FlushOutput();
  EXPECT_THAT(GetCapturedStderr(), HasSubstr(") Failed to rotate logfile " + path_ + " to new"));
  EXPECT_EQ(Log(), "earlier\nbefore\nafter\n");

  CaptureStderr();
  files::remove_all(dir_.Path());
  // With the directory gone there is no file to go back to, so lines go to stderr and there is no
  // size left to reach a limit.
  EXPECT_FALSE(log.RotateLog());
  log.Write("homeless\n");
  log.FlushOutput();
  EXPECT_THAT(GetCapturedStderr(), MatchesRegex(".*Failed to create log file .*\nhomeless\n"));
  EXPECT_FALSE(log.IsLogFileReachedLimit());
}

class SavedBuffer : public TraceBuffer {
 protected:
  void SetUp() override {
    Start(GTraceMode::DEFAULT);
    Record(1);
    Record(TraceLevel::Warn, kNamed, TraceArguments("/a/b", uint64_t{0644}));
    Record(2);
    // The offsets and bytes are copied as a crash dump would hold them, and the buffer is then
    // dumped, so that Log() has the live text to compare with. The entries start at 0, 64 and 184
    // and end at 248.
    offsets_ = buffer_.Area().Offsets();
    bytes_.assign(reinterpret_cast<char*>(buffer_.Area().Bytes().data()), offsets_.current);
    buffer_.Dump();
    WriteFormats(kNamed);
  }

  void WriteFormats(const char* named) {
    std::ostringstream lines;
    // Each line is an address and a format. The blank one counts as a line, hence the default of 3
    // in Decode. The text for kNamed can be swapped while its address stays the same.
    lines << static_cast<const void*>(kNamed) << " " << named << "\n\n"
          << static_cast<const void*>(kNumbered) << " " << kNumbered;
    formats_ = dir_.Write("formats", lines.str());
  }

  // Returns the result and the output.
  std::pair<int, std::string> Decode(const std::string& bytes, int lines = 3) {
    CaptureStdout();
    // The size passed is that of the intact bytes, so a shortened file is noticed. The capture is
    // ended on failure too, since just one can be active at a time.
    int err = saved_.SetBuffer(dir_.Write("saved", bytes).c_str(), bytes_.size(), offsets_);
    if (err == 0) err = saved_.Dump(formats_.c_str(), lines);
    return {err, GetCapturedStdout()};
  }

  std::string bytes_;
  AreaOffsets offsets_;
  std::string formats_;
  SavedTraceBuffer saved_;
};

TEST_F(SavedBuffer, DecodesToTheLinesPrintedLive) {
  ASSERT_THAT(Log(), HasSubstr("file /a/b, mode 644\n"));
  EXPECT_EQ(Decode(bytes_), std::pair(0, Log()));

  char text[1000];
  EXPECT_EQ(saved_.Print(text), Log().size());
  EXPECT_THAT(Numbers(text), ElementsAre(2, 1));

  // As if the writer had wrapped: the newest entry is at the front, and older ones follow it.
  offsets_ = {.current = 64, .prev = 0, .lastEntry = offsets_.prev};
  ASSERT_EQ(Decode(bytes_).first, 0);
  saved_.Print(text);
  EXPECT_THAT(Numbers(text), ElementsAre(1, 2, 1));
}

TEST_F(SavedBuffer, ReportsWhatIsMissing) {
  EXPECT_THAT(Decode(bytes_, 4),
              testing::Pair(EINVAL, HasSubstr("read 4 lines instead read 3 lines : " + formats_)));
  EXPECT_THAT(Decode(bytes_.substr(0, 100)),
              testing::Pair(EINVAL, HasSubstr("read 248 bytes. instead read 100 bytes\n")));
  // With two lines read, the format of the numbered entries is unknown. They are reported by
  // address, and the formats that were read are listed, the blank line as a null address.
  EXPECT_THAT(Decode(bytes_, 2),
              testing::Pair(0, MatchesRegex("No fmt string found for 0x[0-9a-f]+\n"
                                            "-------- Format String Dump --------\n"
                                            "0x[0-9a-f]+ file %s, mode %o\n\\(nil\\) \n")));
  files::remove(formats_);
  EXPECT_THAT(Decode(bytes_), testing::Pair(EINVAL, HasSubstr("Invalid format string file : ")));
}

TEST_F(SavedBuffer, TrustsNeitherFile) {
  WriteFormats("%n %s %s %s %d %d");
  // A conversion that does not suit the next argument is printed as it stands and uses up nothing.
  // The string goes to the first %s, the next two meet the number, %d prints 0644 as 420, and the
  // last has no argument left.
  EXPECT_THAT(Decode(bytes_), testing::Pair(0, HasSubstr(" %n /a/b %s %s 420 %d\n")));

  // The second entry should lead to 184. Instead it leads back to the first, to itself, into its
  // own middle, just past the 248 bytes, or far outside, and decoding must stop after entry 1.
  for (const uint32_t next : {0u, 64u, 100u, 249u, UINT32_MAX}) {
    std::string damaged = bytes_;
    std::memcpy(&damaged[64 + offsetof(TraceEntry, nextEntry)], &next, sizeof(next));
    const auto [err, output] = Decode(damaged);
    EXPECT_EQ(err, EINVAL) << next;
    EXPECT_THAT(Numbers(output), ElementsAre(1));
  }

  for (size_t at = 0; at < bytes_.size(); ++at) {
    for (const char byte : {'\x13', '\xff'}) {
      std::string damaged = bytes_;
      damaged[at] = byte;
      ASSERT_THAT(Decode(damaged).first, testing::AnyOf(0, EINVAL));
      char text[2000];
      // Print returns the full room when the text does not fit, so a smaller result shows that the
      // walk came to an end.
      ASSERT_LT(saved_.Print(text), sizeof(text));  // no walk goes round in a circle
    }
  }

  // The current offset is now 256, beyond the 248 bytes that were saved.
  offsets_.current += 8;
  EXPECT_EQ(Decode(bytes_).first, EINVAL);
}

}  // namespace
}  // namespace tovi::fs::test
