/*
 * Checks the texts of the file system's own error codes and a few system ones, and at compile time
 * that Positive drops the sign of an error code.
 */
#include "fs/common/errors.h"

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

namespace tovi::fs {
namespace {

TEST(ErrorsTest, TheSystemsOwnCodesHaveTheirTexts) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ESTALE, "Stale File handle"},
      {kErrCrossCluster, "Path has symlinks to another cluster"},
      {kErrNoTicket, "No ticket to communicate with the server"},
      {kErrInvalidTicket, "Invalid ticket used to communicate with the server"},
      {ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.err), c.text) << c.err;
}

// Evaluated by the compiler, which refuses an overflow.
static_assert(Positive(-ESTALE) == ESTALE);
static_assert(Positive(ESTALE) == ESTALE);
static_assert(Positive(0) == 0);
// INT_MIN has no positive counterpart in an int, so it must come back unchanged.
static_assert(Positive(INT_MIN) == INT_MIN);

}  // namespace
}  // namespace tovi::fs
