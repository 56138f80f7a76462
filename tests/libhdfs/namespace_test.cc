// Names: looking up, listing, making, removing and renaming, and how path arguments are read.

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "hdfs.h"
#include "tests/cluster/test_cluster.h"
#include "tests/libhdfs/hdfs_fixture.h"

namespace tovi::fs::test {
namespace {

using NamespaceTest = HdfsTest;

// Checks the client's calls on names against a running cluster, in each of three flavours. A test
// calls Start() first, lays out files, directories and links through cluster(), makes the calls
// under test through fs(), and then looks at the results, at errno and, where something was
// changed, at what the cluster itself now holds. Names() turns a returned listing into strings
// that can be compared whole.
std::vector<std::string> Names(const hdfsFileInfo* infos, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.emplace_back(infos[i].mName);
  return names;
}

TEST_P(NamespaceTest, ExistsAndPathInfoSeeTheEntryItself) {
  Start();
  cluster().MakeFile("/d/f", "12345");
  cluster().MakeSymlink("/link", "/d");

  EXPECT_EQ(hdfsExists(fs(), "/d/f"), 0);
  EXPECT_EQ(hdfsExists(fs(), "/link"), 0);
  // A value that no real error has, so finding it afterwards proves that the call left errno
  // alone. hdfsExists tells of a missing name by -1 only, whereas hdfsGetPathInfo below sets
  // ENOENT.
  errno = 4242;
  EXPECT_EQ(hdfsExists(fs(), "/d/none"), -1);
  EXPECT_EQ(errno, 4242);

  hdfsFileInfo* dir = hdfsGetPathInfo(fs(), "/d");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->mKind, kObjectKindDirectory);
  EXPECT_STREQ(dir->mName, "/d");
  hdfsFreeFileInfo(dir, 1);

  hdfsFileInfo* link = hdfsGetPathInfo(fs(), "/link");
  ASSERT_NE(link, nullptr);
  // The link leads to a directory, so the kind would be that of a directory had the link been
  // followed.
  EXPECT_EQ(link->mKind, kObjectKindFile);
  hdfsFreeFileInfo(link, 1);

  hdfsFileInfo* file = hdfsGetPathInfo(fs(), "/d/f");
  ASSERT_NE(file, nullptr);
  // The cluster's own view of the file, for the time of change, which the test cannot know
  // beforehand. Only its whole seconds are compared.
  const AttrMsg attr = cluster().AttrOf("/d/f");
  EXPECT_EQ(file->mSize, 5);
  EXPECT_EQ(file->mPermissions, 0644);
  EXPECT_EQ(file->mLastMod, static_cast<tTime>(attr.mtime().sec()));
  EXPECT_EQ(std::string(file->mOwner), getpwuid(getuid())->pw_name);
  // In bytes: 256 << 20 is 268435456, or 256 MiB.
  EXPECT_EQ(file->mBlockSize, 256 << 20);
  hdfsFreeFileInfo(file, 1);

  errno = 0;
  EXPECT_EQ(hdfsGetPathInfo(fs(), "/d/none"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // A name that already says its cluster is shown as it is.
  cluster().MakeFile("/tovi/test/f", "x");
  hdfsFileInfo* named = hdfsGetPathInfo(fs(), "/tovi/test/f");
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(named->mName, "/tovi/test/f");
  hdfsFreeFileInfo(named, 1);
}

TEST_P(NamespaceTest, ReadsTheTargetOfALink) {
  Start();
  // readlink is no hdfs call and takes the client itself, which is what the handle points to.
  auto* client = static_cast<TovClient*>(fs());
  cluster().MakeSymlink("/d/link", "/first/target");
  cluster().MakeSymlink("/via", "/d");
  // The second path reaches the same link through a linked parent: links on the way are followed,
  // but the last name is not.
  for (const char* path : {"/d/link", "/via/link"}) {
    char* target = tovi::fs::readlink(client, path);
    ASSERT_NE(target, nullptr) << path << ": errno " << errno;
    EXPECT_STREQ(target, "/first/target") << path;
    // The caller owns the returned string and releases it with free().
    free(target);
  }

  // A stale FID is looked up once more; a second one is the answer.
  cluster().On(ReadlinkProc).Fail(ESTALE);
  char* target = tovi::fs::readlink(client, "/d/link");
  ASSERT_NE(target, nullptr) << "errno " << errno;
  EXPECT_STREQ(target, "/first/target");
  free(target);
  // Two failures use up the first lookup and its one repeat, so the error reaches the caller.
  cluster().On(ReadlinkProc).Times(2).Fail(ESTALE);
  errno = 0;
  EXPECT_EQ(tovi::fs::readlink(client, "/d/link"), nullptr);
  EXPECT_EQ(errno, ESTALE);

  errno = 0;
  EXPECT_EQ(tovi::fs::readlink(client, "/d/none"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_P(NamespaceTest, ListsADirectoryWholeUnderTheNameGiven) {
  Start();
  cluster().MakeFile("/a/x", "1");
  cluster().MakeDir("/a/y");
  cluster().MakeDir("/empty");
  cluster().MakeSymlink("/to-a", "/a");

  // The entries are named under "/a" whether the argument ends in a slash or is a URI; the URI's
  // host plays no part, though no such host exists here.
  for (const char* dir : {"/a", "/a/", "tovifs://anyhost:7222/a"}) {
    int count = -1;
    hdfsFileInfo* infos = hdfsListDirectory(fs(), dir, &count);
    ASSERT_NE(infos, nullptr) << dir;
    EXPECT_EQ(Names(infos, count), (std::vector<std::string>{"/a/x", "/a/y"})) << dir;
    EXPECT_EQ(infos[1].mKind, kObjectKindDirectory);
    hdfsFreeFileInfo(infos, count);
  }
  int count = -1;
  // The link is followed for the listing, but the names keep the path that the caller gave, not
  // the target's.
  hdfsFileInfo* throughLink = hdfsListDirectory(fs(), "/to-a", &count);
  ASSERT_NE(throughLink, nullptr);
  EXPECT_EQ(Names(throughLink, count), (std::vector<std::string>{"/to-a/x", "/to-a/y"}));
  hdfsFreeFileInfo(throughLink, count);

  // An empty directory must be distinguishable from a failure: the result is not null, the count
  // is 0 and errno stays untouched.
  errno = 4242;
  hdfsFileInfo* none = hdfsListDirectory(fs(), "/empty", &count);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(errno, 4242);
  // Freed whole, or the sanitizer finds it leaked.
  hdfsFreeFileInfo(none, 0);
  EXPECT_EQ(errno, 4242);
  hdfsFileInfo* again = hdfsListDirectory(fs(), "/empty", &count);
  ASSERT_NE(again, nullptr);
  // A negative count is refused and nothing is freed, so `again` is still valid and is released by
  // the last call of this group.
  hdfsFreeFileInfo(again, -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 4242;
  hdfsFreeFileInfo(nullptr, 0);
  EXPECT_EQ(errno, EINVAL);
  hdfsFreeFileInfo(again, 0);

  EXPECT_EQ(hdfsListDirectory(fs(), "/missing", &count), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(count, 0);
}

TEST_P(NamespaceTest, ListingPagesOfAFewEntries) {
  Start();
  std::vector<std::string> expected;
  // Counting from 100 gives all the names the same width, f100 to f124, so sorted order is also
  // the order in which they were made.
  for (int i = 0; i < 25; ++i) {
    const std::string path = "/many/f" + std::to_string(100 + i);
    cluster().MakeFile(path);
    expected.push_back(path);
  }
  // With 4 entries to a page, 25 files need at least 7 pages, as 6 hold just 24. An entry lost or
  // repeated where pages meet would show in the comparison.
  cluster().Tune({.pageSize = 4});
  int count = 0;
  hdfsFileInfo* infos = hdfsListDirectory(fs(), "/many", &count);
  ASSERT_NE(infos, nullptr);
  std::vector<std::string> names = Names(infos, count);
  // The order of the entries is not part of what is checked here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  hdfsFreeFileInfo(infos, count);
}

TEST_P(NamespaceTest, CreatesMissingParentsWithTheUmask) {
  Start();
  // Starts at -1, which a size cannot be, so the check below shows that the call stored something.
  tSize nameSize = -1;
  ASSERT_EQ(hdfsCreateDirectory2(fs(), "/a/b/c", &nameSize), 0);
  EXPECT_GE(nameSize, 0);
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
    // The mask keeps the permission bits and drops the file type. 0755 is 0777 less a umask of
    // 022, and the parents made on the way get it as well.
    EXPECT_EQ(cluster().AttrOf(dir).mode() & 07777, 0755u) << dir;
  }
  // Making a directory that exists succeeds, but a file in its place is an error.
  EXPECT_EQ(hdfsCreateDirectory(fs(), "/a/b"), 0);
  cluster().MakeFile("/file");
  EXPECT_EQ(hdfsCreateDirectory(fs(), "/file"), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_P(NamespaceTest, DeleteIgnoresTrailingSlashesAndRefusesWhatIsNoEntry) {
  Start();
  cluster().MakeFile("/a/b/f");
  cluster().MakeFile("/keep/f");
  cluster().MakeFile("/w/b/f");

  // Each of these names a directory, not an entry of one: nothing may go.
  for (const char* path : {"/", "//", "/keep/.", "/keep/..", "."}) {
    // Recursion must not make these names acceptable, and it is there that a mistake would cost
    // the most.
    for (int recursive : {0, 1}) {
      errno = 0;
      EXPECT_EQ(hdfsDelete(fs(), path, recursive), -1) << path;
      EXPECT_EQ(errno, EINVAL) << path;
    }
  }
  EXPECT_TRUE(cluster().Exists("/keep/f"));
  EXPECT_TRUE(cluster().Exists("/a/b/f"));

  EXPECT_EQ(hdfsDelete(fs(), "/a/b", 0), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  // Takes the directory with its contents, and leaves the parent.
  EXPECT_EQ(hdfsDelete(fs(), "/a/b//", 1), 0);
  EXPECT_FALSE(cluster().Exists("/a/b"));
  EXPECT_TRUE(cluster().Exists("/a"));

  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/w"), 0);
  // Relative and with a trailing slash: it resolves to /w/b.
  EXPECT_EQ(hdfsDelete(fs(), "b/", 1), 0);
  EXPECT_FALSE(cluster().Exists("/w/b"));

  cluster().MakeFile("/target", "x");
  cluster().MakeSymlink("/link", "/target");
  // Removes the link and not the file that it leads to.
  EXPECT_EQ(hdfsDelete(fs(), "/link", 0), 0);
  EXPECT_TRUE(cluster().Exists("/target"));
  EXPECT_EQ(hdfsDelete(fs(), "/none", 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_P(NamespaceTest, RenamesIntoADirectoryAndRelativeToTheWorkingDirectory) {
  Start();
  cluster().MakeFile("/f", "data");
  cluster().MakeDir("/dir");
  // The destination is an existing directory, so the file moves into it under its old name, as
  // /dir/f.
  ASSERT_EQ(hdfsRename(fs(), "/f", "/dir"), 0);
  EXPECT_EQ(cluster().Read("/dir/f"), "data");

  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/dir"), 0);
  ASSERT_EQ(hdfsRename(fs(), "f", "g"), 0);
  EXPECT_EQ(cluster().List("/dir"), std::vector<std::string>{"g"});
  // The old name is gone from the client's caches too.
  EXPECT_EQ(hdfsExists(fs(), "/dir/f"), -1);

  // A parent named by a link is the directory that it leads to.
  cluster().MakeSymlink("/via", "/dir");
  ASSERT_EQ(hdfsRename(fs(), "/via/g", "/via/h"), 0);
  EXPECT_EQ(cluster().List("/dir"), std::vector<std::string>{"h"});
  ASSERT_EQ(hdfsDelete(fs(), "/via/h", 0), 0);
  EXPECT_TRUE(cluster().List("/dir").empty());

  EXPECT_EQ(hdfsRename(fs(), "/missing", "/h"), -1);
  EXPECT_EQ(errno, ENOENT);
  // An empty path is refused as an argument, before the question whether it exists: EINVAL and not
  // ENOENT.
  EXPECT_EQ(hdfsRename(fs(), "", "/h"), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Unlike the other calls, hdfsRename removes no URI prefix: a URI is a relative path, whose first
// name ends in a colon.
TEST_P(NamespaceTest, RenameTakesAURIForARelativePath) {
  Start();
  cluster().MakeFile("/d", "data");
  // From the root, "tovifs:/d" means /tovifs:/d. Its parent does not exist yet, which is why these
  // renames fail with ENOENT, as source and as destination alike.
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/"), 0);
  for (const char* uri : {"tovifs:/d", "tovifs:///d", "TOVIFS://host1:7222/d", "hdfs://h/d"}) {
    errno = 0;
    EXPECT_EQ(hdfsRename(fs(), uri, "/e"), -1) << uri;
    EXPECT_EQ(errno, ENOENT) << uri;
    EXPECT_EQ(hdfsRename(fs(), "/d", uri), -1) << uri;
    EXPECT_EQ(errno, ENOENT) << uri;
  }
  EXPECT_TRUE(cluster().Exists("/d"));

  // Once a directory has that odd name, the same argument works in both directions, which proves
  // that it is read as a path.
  cluster().MakeDir("/tovifs:");
  ASSERT_EQ(hdfsRename(fs(), "/d", "tovifs:/d"), 0);
  EXPECT_EQ(cluster().Read("/tovifs:/d"), "data");
  ASSERT_EQ(hdfsRename(fs(), "tovifs:/d", "/e"), 0);
  EXPECT_EQ(cluster().Read("/e"), "data");
}

TEST_P(NamespaceTest, ReadsPathArguments) {
  Start();
  cluster().MakeFile("/a/b");
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/a"), 0);
  struct Case {
    const char* path;
    int result;
  };
  // With /a as the working directory, "tovifs:b" loses its prefix and the rest is relative, giving
  // /a/b. Refused are a URI with a host but no path, another scheme, and "://" further inside a
  // path.
  for (const Case& c :
       {Case{"TOVIFS://host1:7222/a/b", 0}, Case{"tovifs:///a/b", 0}, Case{"tovifs:/a/b", 0},
        Case{"tovifs:b", 0}, Case{"b", 0}, Case{"tovifs://host1", -1}, Case{"hdfs://h/a/b", -1},
        Case{"dir/x://y", -1}}) {
    errno = 0;
    EXPECT_EQ(hdfsExists(fs(), c.path), c.result) << c.path;
    if (c.result != 0) {
      EXPECT_EQ(errno, EINVAL) << c.path;
    }
  }

  // 4096 characters with the slash. The second path of the loop starts one character later and so
  // tries a relative name of 4095.
  const std::string tooLong = "/" + std::string(4095, 'x');
  for (const char* path : {tooLong.c_str(), tooLong.c_str() + 1}) {
    errno = 0;
    EXPECT_EQ(hdfsGetPathInfo(fs(), path), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
}

TEST_P(NamespaceTest, KeepsTheWorkingDirectory) {
  Start();
  const std::string user = getpwuid(getuid())->pw_name;
  char buffer[256];
  ASSERT_NE(hdfsGetWorkingDirectory(fs(), buffer, sizeof(buffer)), nullptr);
  // Before any is set, the working directory is the user's home under /user.
  EXPECT_EQ(std::string(buffer), "/user/" + user);

  // $USERNAME within the path is replaced by the user's name when the directory is set.
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/w/$USERNAME/tmp"), 0);
  ASSERT_EQ(hdfsGetWorkingDirectory(fs(), buffer, sizeof(buffer)), buffer);
  EXPECT_EQ(std::string(buffer), "/w/" + user + "/tmp");
  // A relative path is added to the present working directory.
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "x"), 0);
  ASSERT_EQ(hdfsGetWorkingDirectory(fs(), buffer, sizeof(buffer)), buffer);
  EXPECT_EQ(std::string(buffer), "/w/" + user + "/tmp/x");

  // The length leaves out the ending null, so a buffer of this size is one byte short and gives
  // ERANGE. "/w/ann/tmp/x" has 12 characters and needs 13.
  const size_t length = std::string(buffer).size();
  errno = 0;
  EXPECT_EQ(hdfsGetWorkingDirectory(fs(), buffer, length), nullptr);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_NE(hdfsGetWorkingDirectory(fs(), buffer, length + 1), nullptr);

  for (const char* refused : {"", "hdfs://h/a"}) {
    EXPECT_EQ(hdfsSetWorkingDirectory(fs(), refused), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(hdfsGetWorkingDirectory(nullptr, buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(hdfsGetWorkingDirectory(fs(), nullptr, 10), nullptr);
  // 4097 characters, over the limit even as an absolute path.
  EXPECT_EQ(hdfsSetWorkingDirectory(fs(), ("/" + std::string(4096, 'w')).c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// Each test above runs once per flavour, so a new one has to hold for local, remote and secure
// clusters alike.
INSTANTIATE_TEST_SUITE_P(, NamespaceTest,
                         testing::Values(Flavour::Local, Flavour::Remote, Flavour::Secure),
                         FlavourName);

}  // namespace
}  // namespace tovi::fs::test
