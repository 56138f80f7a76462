/*
 * Checks the client's shared page pool by itself, with no server involved. The first tests change
 * environment variables and a configuration file and check the pool size and group id worked out
 * from them. The others each build a small pool of their own and take pages through the ordinary,
 * vector and read-ahead calls, which all draw on one free list. Because the pools hold at most six
 * pages, every step can be checked by exact counts, and each check depends on the allocations and
 * frees before it.
 */
#include "fs/client/io/shmem.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs {
namespace {

// Sets an environment variable, or clears it, for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, since setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Not copied, so the name must outlive the scope; the callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ShmemSize, TheEnvironmentChangesTheSizeWithinBounds) {
  struct Case {
    std::optional<std::string> pages;
    std::optional<std::string> share;
    int defSize;
    ShmemSize size;
  };
  // Too small a page count is ignored, so 2559 leaves the default of 3000, while too large a one
  // is cut to the maximum, even when it is the default. The share is a percentage, rounded down:
  // 50 of 2561 pages gives 1280. A share outside 0 to 100 gives no read-ahead pages.
  const Case cases[] = {
      {{}, {}, 3000, {3000, 0}},
      {"2559", {}, 3000, {3000, 0}},
      {"2560", "50", 3000, {2560, 1280}},
      {"2561", "50", 0, {2561, 1280}},
      {{}, "100", 2560, {2560, 2560}},
      {{}, "101", 2560, {2560, 0}},
      {{}, "-1", 2560, {2560, 0}},
      // Beyond what 31 bits of bytes can name.
      {"1000000", {}, 0, {Shmem::kMaxPages, 0}},
      {{}, {}, 1 << 30, {Shmem::kMaxPages, 0}},
  };
  for (const Case& c : cases) {
    const ScopedEnv pages("TOVI_CLIENT_SHMEM", c.pages);
    const ScopedEnv share("TOVI_CLIENT_RASHARE", c.share);
    const ShmemSize size = getEnvShMemVariables(c.defSize);
    EXPECT_EQ(size.pages, c.size.pages) << c.pages.value_or("unset") << " from " << c.defSize;
    EXPECT_EQ(size.raPages, c.size.raPages) << c.share.value_or("unset");
  }
}

TEST(ShmemGroup, ComesFromTheDaemonConfigurationHoweverLongItsPath) {
  const group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  const test::TempDir dir;
  const std::string home = (dir.Path() / std::string(200, 'h')).string();
  const ScopedEnv tovihome("TOVI_HOME", home);
  const std::string name = std::string(200, 'h') + "/conf/daemon.conf";

  EXPECT_EQ(GetToviGid(), 0u);
  dir.Write(name, "other=1\ntovi.daemon.group=" + std::string(own->gr_name) + "\n");
  EXPECT_EQ(GetToviGid(), own->gr_gid);
  // The space before the equals sign keeps the key from matching. That the result drops back to 0
  // also shows that the file is read again at each call.
  dir.Write(name, "tovi.daemon.group =" + std::string(own->gr_name) + "\n");
  EXPECT_EQ(GetToviGid(), 0u);
}

TEST(Shmem, HandsOutPagesOfItsSegment) {
  Shmem pool;
  ASSERT_EQ(pool.Init(4, 1), 0);
  ASSERT_EQ(pool.TotalPages(), 4);
  shmid_ds status{};
  ASSERT_EQ(shmctl(pool.GetShmid(), IPC_STAT, &status), 0);
  EXPECT_EQ(status.shm_perm.mode & 0777, 0660u);
  EXPECT_EQ(status.shm_segsz, 4 * 8192u);

  // All or nothing.
  std::array<iovec, 5> five{};
  EXPECT_FALSE(pool.AllocIov(five));
  for (const iovec& slot : five) EXPECT_EQ(slot.iov_base, nullptr);
  EXPECT_EQ(pool.NumFreePages(), 4);

  std::array<iovec, 3> three{};
  ASSERT_TRUE(pool.AllocIov(three));
  for (const iovec& slot : three) {
    EXPECT_TRUE(pool.Contains(slot.iov_base));
    EXPECT_EQ(pool.GetShmOff(slot.iov_base) % 8192, 0u);
    EXPECT_EQ(slot.iov_len, 8192u);
  }
  // The read-ahead share is a quota on the same pages.
  void* ahead = pool.AllocRAPage();
  ASSERT_NE(ahead, nullptr);
  // Both limits are reached here: the quota of one is used, and three pages plus this one empty
  // the pool of four.
  EXPECT_EQ(pool.AllocRAPage(), nullptr);
  EXPECT_EQ(pool.AllocPage(), nullptr);
  pool.FreeRAPage(ahead);
  EXPECT_EQ(pool.GetNumAvailRAPages(), 1);

  // Freeing stops at the first empty slot.
  void* kept = std::exchange(three[1].iov_base, nullptr);
  // Only the first slot is freed, which with the read-ahead page makes two. The third keeps its
  // address and is freed by hand below.
  pool.FreeIov(three);
  EXPECT_EQ(pool.NumFreePages(), 2);
  pool.FreePage(kept);
  pool.FreePage(three[2].iov_base);
  EXPECT_EQ(pool.NumFreePages(), 4);
}

// A server may still read or write them, so the pool must never hand them out again.
TEST(Shmem, AWithheldPageNeverReturnsWhoeverFreesIt) {
  Shmem pool;
  ASSERT_EQ(pool.Init(6, 2), 0);
  std::array<iovec, 2> two{};
  ASSERT_TRUE(pool.AllocIov(two));
  void* page = pool.AllocPage();
  void* ahead = pool.AllocRAPage();
  ASSERT_NE(ahead, nullptr);
  // The pool hands pages out from the top down, so this piece runs on into the first page.
  void* const first = two[0].iov_base;
  auto* const second = static_cast<char*>(two[1].iov_base);
  ASSERT_EQ(second + 8192, first);
  char outside = 0;
  // 8000 + 400 passes the page's end at 8192 by 208 bytes, so the first piece marks two pages. Ten
  // bytes are enough to mark the whole read-ahead page, and the address outside the pool is
  // skipped, which makes three.
  const std::array<iovec, 3> pieces = {{{second + 8000, 400}, {ahead, 10}, {&outside, 1}}};
  {
    const test::TraceCapture traces;
    pool.Withhold(pieces);
    EXPECT_TRUE(traces.Contains("Withheld 3 pages"));
    // Once is enough.
    pool.Withhold(pieces);
    EXPECT_FALSE(traces.Contains("Withheld 0 pages"));
  }
  EXPECT_EQ(pool.NumWithheldPages(), 3);
  // Every byte of a withheld page, and nothing else.
  EXPECT_TRUE(pool.IsWithheld(first));
  EXPECT_TRUE(pool.IsWithheld(static_cast<char*>(first) + 8191));
  EXPECT_TRUE(pool.IsWithheld(second));
  EXPECT_TRUE(pool.IsWithheld(ahead));
  EXPECT_FALSE(pool.IsWithheld(page));
  EXPECT_FALSE(pool.IsWithheld(&outside));

  pool.FreeIov(two);
  pool.FreePage(page);
  pool.FreeRAPage(ahead);
  // Two pages were never handed out, and only the ordinary one came back.
  EXPECT_EQ(pool.NumFreePages(), 3);
  // Read-ahead no longer holds the page.
  EXPECT_EQ(pool.GetNumAvailRAPages(), 2);
  std::array<iovec, 4> four{};
  EXPECT_FALSE(pool.AllocIov(four));
  std::array<iovec, 3> rest{};
  ASSERT_TRUE(pool.AllocIov(rest));
  for (const iovec& slot : rest) {
    EXPECT_NE(slot.iov_base, first);
    EXPECT_NE(slot.iov_base, second);
    EXPECT_NE(slot.iov_base, ahead);
  }
  EXPECT_EQ(pool.AllocPage(), nullptr);
  // The quota has room again, so it is the lack of free pages that refuses this.
  EXPECT_EQ(pool.AllocRAPage(), nullptr);
}

TEST(Shmem, NoPagesMakeNoSegment) {
  Shmem pool;
  ASSERT_EQ(pool.Init(0, 0), 0);
  EXPECT_EQ(pool.GetShmBase(), nullptr);
  EXPECT_EQ(pool.AllocPage(), nullptr);
  std::array<iovec, 1> one{};
  EXPECT_FALSE(pool.AllocIov(one));
  // There is no segment, so no address may count as inside it, though the base is null.
  EXPECT_FALSE(pool.Contains(&one));
}

}  // namespace
}  // namespace tovi::fs
