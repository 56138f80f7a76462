/*
 * Checks how long the tables of user and group names keep a name before the system is asked again.
 * Each question to the system leaves a line in the debug trace, so the test counts those lines
 * around its lookups. A test clock moves the time, so nothing waits.
 */
#include "fs/client/identity/user_names.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fs/jni/user_info.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs {
namespace {

using std::chrono::seconds;

int Count(std::string_view text, std::string_view line) {
  int count = 0;
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// The system is asked for a name again only once the one it gave is half a minute old.
TEST(NameTablesTest, ANameIsAskedOfTheSystemOnceInHalfAMinute) {
  test::TestClock& clock = test::TestClock::Install();
  const test::TraceCapture trace(TraceLevel::Debug);
  const struct {
    std::string (*cached)(uint32_t);
    std::string (*system)(uint32_t);
    uint32_t id;
    const char* asked;
  } tables[] = {
      {[](uint32_t id) { return CachedUserName(id); }, [](uint32_t id) { return GetUserName(id); },
       getuid(), "GetUserName: Inserting to uid-table "},
      {[](uint32_t id) { return CachedGroupName(id); },
       [](uint32_t id) { return GetGroupName(id); }, getgid(),
       "GetGroupName: Inserting to gid-table "},
      // No such user: its name is the uid in decimal, kept like any other.
      {[](uint32_t id) { return CachedUserName(id); }, [](uint32_t id) { return GetUserName(id); },
       1999999999u, "GetUserName: Inserting to uid-table "},
  };
  for (const auto& t : tables) {
    const std::string name = t.system(t.id);
    // The comma ends the name, so that a longer name with the same start is not counted.
    const std::string asked = t.asked + name + ",";
    // Taken after the direct call above, so that a line from that call does not count.
    const int before = Count(trace.Text(), asked);
    EXPECT_EQ(t.cached(t.id), name);
    EXPECT_EQ(t.cached(t.id), name);
    // 28 seconds are short of the 30, so the three lookups so far cost one question.
    clock.Advance(seconds(28));
    EXPECT_EQ(t.cached(t.id), name);
    EXPECT_EQ(Count(trace.Text(), asked), before + 1) << asked;
    // Now 31 seconds have passed since the name was stored. The lookup at 28 seconds did not renew
    // it, or it would be only 3 seconds old here.
    clock.Advance(seconds(3));
    EXPECT_EQ(t.cached(t.id), name);
    EXPECT_EQ(Count(trace.Text(), asked), before + 2) << asked;
  }
  EXPECT_EQ(GetUserName(1999999999u), "1999999999");
}

}  // namespace
}  // namespace tovi::fs
