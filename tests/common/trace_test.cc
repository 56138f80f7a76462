// Trace sites, the trace object and its controls.

#include "fs/common/trace/trace.h"

#include <unistd.h>

#include <climits>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "fs/common/trace/trace_buffer.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs::test {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// Sets the module and file that the sites below print, until a block declares a source of its own.
TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

TEST(TraceSite, NamesItsSourceAndCaller) {
  TraceCapture trace(TraceLevel::Debug);
  // Must stay directly above the trace, since __LINE__ + 1 is taken to be the line of the
  // statement that follows.
  const int line = __LINE__ + 1;
  TRACE(Debug, "User buffersize = %lld", 1024);
  EXPECT_THAT(trace.Text(),
              EndsWith(" DEBUG Client fs/client/fileclient/cc/client.cc:" + std::to_string(line) +
                       " Thread: " + std::to_string(gettid()) + " User buffersize = 1024\n"));

  // Only the module is replaced, so the file is still client.cc. The message follows the line
  // number directly, with no caller text.
  TRACE_IN(DB, Fatal, "no caller, and still running");
  EXPECT_THAT(trace.Text(), MatchesRegex(".* FATAL DB [a-z/]+client.cc:[0-9]+ no caller.*"));

  TRACE_SOURCE(Inode, FS_CLIENT_FILECLIENT_CC_WRITEQUEUE_CC);
  TRACE_AT(line > 0 ? TraceLevel::Warn : TraceLevel::Info, RuntimeFormat{"chosen %d"}, 7);
  EXPECT_THAT(trace.Text(), MatchesRegex(".* WARN Inode [a-z/]+writequeue.cc :.* chosen 7\n"));
}

TEST(TraceSite, TakesEveryKindOfArgument) {
  struct Fid {
    uint32_t cid, cinum, uniq;
  };
  struct FidMessage {
    uint32_t cid() const { return 4; }
    uint32_t cinum() const { return 5; }
    uint32_t uniq() const { return UINT_MAX; }
  };
  TraceCapture trace;
  const auto expect = [&](const std::string& text) {
    EXPECT_THAT(trace.Text(), EndsWith(" " + text + "\n"));
  };

  TRACE(Err, "%lld %d %llu %u %x", int8_t{-2}, -3, UINT64_MAX, -1, 255);
  expect("-2 -3 18446744073709551615 4294967295 ff");
  TRACE(Err, "%lld %d %p %d%%", Module::Client, true, reinterpret_cast<int*>(16), std::atomic(9));
  expect("36 1 0x10 9%");
  // A view is read by its length, so only four characters of viewed remain, and Printable turns
  // the newline into \x0a.
  TRACE(Err, "%s %s %s %s", static_cast<char*>(nullptr), std::string("string"),
        std::string_view("viewed", 4), Printable("a\n"));
  expect("(nil) string view a\\x0a");
  TRACE(Err, "%s|%s|%d", std::string(100, 'x'), std::string(100, 'y').c_str(), 1);
  expect(std::string(63, 'x') + "|" + std::string(63, 'y') + "|1");
  // The parentheses keep the preprocessor from splitting the braces at their commas. Fields and
  // accessors both supply three numbers, and TraceIp supplies four, highest byte first.
  TRACE(Err, "%llu.%llu.%llu %s %llu.%llu.%llu %s %d.%d.%d.%d", (Fid{1, 2, 3}), "to", FidMessage(),
        "at", TraceIp(0x7f0000ff));
  expect("1.2.3 to 4.5.4294967295 at 127.0.0.255");
  // Without arguments the text is not treated as a format: %% stays doubled, whereas above it
  // became a single percent sign.
  TRACE(Err, "plain %d %%");
  expect("plain %d %%");
}

TEST(TraceSite, EvaluatesNoArgumentUnlessAdmitted) {
  int evaluated = 0;
  // Needs a process in which no earlier test has left the trace object set.
  ASSERT_EQ(GT.load(), nullptr);
  TRACE(Fatal, "%d", ++evaluated);

  TraceCapture trace(TraceLevel::Err);
  TRACE(Warn, "%d", ++evaluated);
  // A module outside the known range does not follow the capture's level: Err is refused here,
  // while Fatal below is admitted and makes the count 1.
  TRACE_AS((TraceSource{Module{200}, FileId{900}}), TraceLevel::Err, "%d", ++evaluated);
  EXPECT_FALSE(TRACE_ENABLED(Warn));
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(trace.Text(), "");

  TRACE_AS((TraceSource{Module{200}, FileId{900}}), TraceLevel::Fatal, "%d", ++evaluated);
  EXPECT_THAT(trace.Text(), MatchesRegex(".* FATAL Unknown unknown:[0-9]+ 1\n"));
}

TEST(TraceSite, KeepsErrnoWhenTheOutputFails) {
  ASSERT_EQ(InitGT(), 0);
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // /dev/full can be opened, but writes to it fail with ENOSPC, which must not replace the ESTALE
  // set below. The ferror check proves that a write was really tried.
  GT.load()->Buffer(0).SetFile(full);

  errno = ESTALE;
  TRACE(Err, "lost");
  EXPECT_EQ(errno, ESTALE);
  EXPECT_TRUE(std::ferror(full));
}

TEST(TraceSite, ThreadsLoseAndMixNoLines) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 500;
  TraceCapture trace(TraceLevel::Debug);
  GTraceSingleThread& buffer = GT.load()->Buffer(0);
  ASSERT_EQ(buffer.Resize(2048), 0);
  {
    // Leaving this scope joins the threads, so no entry is still being added when the text is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&buffer, t] {
        for (int i = 0; i < kEntries; ++i) {
          TRACE_AT(i % 50 == 0 ? TraceLevel::Err : TraceLevel::Debug, "<%d %d>", t, i);
          // Modes change while other threads trace: at i = 40, threads 0 to 3 ask for modes 1, 2,
          // 0 and 1.
          if (i % 40 == 0) buffer.SetMode(static_cast<GTraceMode>((i + t) % 3));
        }
      });
    }
  }

  // The number due next from each thread. Threads may interleave, but a lost, repeated or
  // reordered entry fails the comparison, and a missing tail leaves a count under 500.
  std::vector<int> next(kThreads);
  std::istringstream lines(trace.Text());
  for (std::string line; std::getline(lines, line);) {
    int t, i;
    if (std::sscanf(line.c_str(), "%*[^<]<%d %d>", &t, &i) == 2) {
      ASSERT_EQ(i, next.at(t)++);
    }
  }
  EXPECT_THAT(next, testing::Each(kEntries));
}

TEST(GTrace, IsMadeOnceAndWritesErrorsToStandardError) {
  ASSERT_EQ(InitGT(), 0);
  GTrace other;
  ASSERT_EQ(InitGT(&other), 0);
  EXPECT_NE(GT.load(), &other);

  testing::internal::CaptureStderr();
  TRACE(Err, "at once");
  GT.load()->ApplyClientSetting("info");
  TRACE(Info, "also at once");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              MatchesRegex(".* at once\nSetting continuous mode\n.* Program: fileclient on Host: "
                           "NULL IP: 0.0.0.0, Port: 0, PID: 0\n.* also at once\n"));
}

TEST(GTrace, AdoptsTheHostsObject) {
  // Static because GT goes on pointing at it after the test returns. It is adopted only if no
  // trace object exists yet.
  static GTrace hosts;
  ASSERT_EQ(InitGT(&hosts), 0);
  EXPECT_EQ(GT.load(), &hosts);
  TRACE(Err, "harmless, although the host has not initialised it");
}

TEST(GTrace, ClientSettingGovernsOnlyTheClientModules) {
  // Case does not matter but the whole word does: FATAL is taken, while debugging is not read as
  // debug and gives Err.
  const std::pair<const char*, TraceLevel> cases[] = {{"debug", TraceLevel::Debug},
                                                      {"Default", TraceLevel::Total},
                                                      {"FATAL", TraceLevel::Fatal},
                                                      {"debugging", TraceLevel::Err},
                                                      {"", TraceLevel::Err}};
  for (const auto& [setting, level] : cases) {
    GTrace gt;
    gt.ApplyClientSetting(setting);
    for (const uint8_t module : {35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 50}) {
      EXPECT_EQ(gt.GetModuleLevel(Module{module}), level) << setting << " " << int{module};
    }
    EXPECT_EQ(gt.GetModuleLevel(Module::BulkLoadClient),
              level == TraceLevel::Err ? TraceLevel::Info : level);
    EXPECT_EQ(gt.GetModuleLevel(Module::Hoststats), TraceLevel::Err);
    EXPECT_EQ(gt.GetModuleLevel(Module::DB), TraceLevel::Info);
  }
}

TEST(GTrace, SetTraceLevelChecksItsArguments) {
  GTrace gt;
  const auto set = [&gt](int module, int level) {
    // Neither 0 nor -EINVAL, so a callback that has not run by the return shows up.
    int result = 1;
    gt.SetTraceLevel(
        module, level, [](void* arg, int err) { *static_cast<int*>(arg) = err; }, &result);
    return result;
  };
  testing::internal::CaptureStderr();
  for (const auto& [module, level] : {std::pair{54, 3}, {-1, 3}, {3, 5}, {3, -1}}) {
    EXPECT_EQ(set(module, level), -EINVAL);
  }
  EXPECT_EQ(gt.GetModuleLevel(Module::CM), TraceLevel::Info);
  EXPECT_EQ(set(3, 4), 0);
  EXPECT_EQ(gt.GetModuleLevel(Module::CM), TraceLevel::Debug);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith("SetTrace(3, -1)SetTrace(3, 4)"));
}

TEST(GTrace, EachQueueHasItsOwnLogAndTheFlusherEmptiesThem) {
  TestClock& clock = TestClock::Install();
  const TempDir dir;
  const std::string log = dir.Path() / "log";
  // Declared after dir, so it is destroyed while the directory still exists.
  GTrace gt;
  ASSERT_EQ(gt.Initialize({.logFile = log.c_str(), .thrCount = 4}), 0);

  // With four logs, queue 2 goes to log-2 and queue 4 wraps round to log-0.
  for (const int queue : {2, 4}) {
    SetTraceQueue(queue);
    gt.Gtrace({FileId{0}, 1, Module::DB, TraceLevel::Info}, 0, "queue %d",
              TraceArguments(uint64_t(queue)));
  }
  EXPECT_TRUE(Eventually([&] {
    // The flusher goes by the test clock, so each retry moves it a minute on.
    clock.Advance(std::chrono::seconds(60));
    return dir.Read("log-0").ends_with("queue 4\n") && dir.Read("log-2").ends_with("queue 2\n");
  }));
  EXPECT_THAT(dir.Read("log-0"), Not(HasSubstr("queue 2")));
  EXPECT_TRUE(std::filesystem::exists(log + "-3"));
}

}  // namespace
}  // namespace tovi::fs::test
