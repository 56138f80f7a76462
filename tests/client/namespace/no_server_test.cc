/*
 * Puts the client in a state where it cannot find a server for the root container, and then runs
 * its operations one after another. A table pairs each call with the error it must give. A file
 * opened beforehand is used at the end to show how buffered writes fail, since their error appears
 * later than the write. The final count proves that no file server was asked in the whole run.
 */
#include <sys/uio.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kvstore.pb.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using NoServerTest = ClientFixture;

// Callers tell "no server" from the server's own ENOENT by the sign, so each operation must keep
// its own, and send nothing.
TEST_F(NoServerTest, EachOperationGivesItsOwnSignAndSendsNothing) {
  // The order of the set-up matters: the file has to be opened while its server can still be
  // found, and the calls are forgotten last, so that the final count starts at zero.
  Start();
  cluster().MakeFile("/f");
  InodeRef file;
  ASSERT_EQ(client().Open("/f", &file), 0);
  // The DUDA will not say where the root container is, once the client has forgotten it.
  client().cidCache().RemoveEntryForCid(kRootContainer);
  // The failure must last, because each operation below may ask again for the container's place.
  cluster().On(duda::ContainerLookupProc).Always().Fail(EACCES);
  cluster().ForgetCalls();

  const FidMsg root = VolumeRootFid(kRootContainer);
  const FidMsg fid = cluster().FidOf("/f");
  TovClntFileAttr fattr;
  fattr.mode = 0644;
  FidMsg out;
  InodeRef created;
  std::string text;
  std::vector<TovClntFileAttr> entries;
  // Not zero, so that the check after the loop proves GetNameContainerSize cleared it when it
  // failed.
  uint64_t size = 1;
  KvStoreKey key;
  key.set_type(LongKey);
  key.set_longkey(1);
  KvstoreLookupResponse lookup;
  KvstoreScanResponse page;
  KvList list;
  CredentialsMsg creds;
  AddCredentials(&creds);

  // The calls are kept as functions so that they run in the loop, each under its own name in the
  // trace. ScanKV gives -1 where ScanKVBatch gives -ENOENT for the same cause, so a caller cannot
  // treat the two alike.
  const struct {
    const char* name;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"LookupFid", [&] { return client().LookupFid("a", &out, {.startFid = &root}); }, -ENOENT},
      {"Readlink", [&] { return client().Readlink(fid, &text); }, -ENOENT},
      {"ReaddirPlus", [&] { return client().ReaddirPlus(root, "/", &entries); }, -ENOENT},
      {"Create", [&] { return client().Create(root, "g", fattr, &created); }, -ENOENT},
      {"Mkdir", [&] { return client().Mkdir(root, "d", &out, {.mode = 0755}); }, -ENOENT},
      {"createSymlink", [&] { return client().createSymlink(root, "/f", "l"); }, -ENOENT},
      {"Unlink", [&] { return client().Unlink(root, "f"); }, -ENOENT},
      {"Rmdir", [&] { return client().Rmdir(root, "d"); }, -ENOENT},
      {"Rename", [&] { return client().Rename(root, root, "f", "g"); }, -ENOENT},
      {"MountVolume", [&] { return client().MountVolume(root, "m", "/m", "v", nullptr, 0755); },
       -ENOENT},
      {"UnmountVolume", [&] { return client().UnmountVolume(root, "m", "v", nullptr); }, -ENOENT},
      {"createVolLink", [&] { return client().createVolLink("v", root, "l", true, false); },
       -ENOENT},
      {"deleteVolLink", [&] { return client().deleteVolLink(root, "l"); }, -ENOENT},
      {"createSnapshot",
       [&] { return client().createSnapshot("v", 1, kRootContainer, "s", false, creds); }, -ENOENT},
      {"GetNameContainerSize", [&] { return client().GetNameContainerSize(root, &size); }, -ENOENT},
      {"GetRootInfo",
       [&] {
         // GetRootInfo reads its argument as well as writing it, and earlier cases use `out` for
         // their results, so the root is put in again first.
         out = root;
         return client().GetRootInfo(&out);
       },
       -ENOENT},
      {"CreateDanglingWithTimeout",
       [&] {
         return client().CreateDanglingWithTimeout(kRootContainer, nullptr, FSTRegSpill, creds,
                                                   &out);
       },
       -ENOENT},
      {"CreateKvStore", [&] { return client().CreateKvStore(root, "kv", fattr); }, -ENOENT},
      {"LookupKV", [&] { return client().LookupKV(fid, key, &lookup); }, -ENOENT},
      {"ScanKVBatch", [&] { return client().ScanKVBatch(fid, key, nullptr, &page); }, -ENOENT},
      {"ScanKV", [&] { return client().ScanKV(fid, "/f", nullptr, nullptr, 0, &list); }, -1},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(each.call(), each.expected);
  }
  EXPECT_EQ(size, 0u);
  // An optional has no room for an error code, so here a missing server looks like any other
  // failure.
  EXPECT_EQ(client().GetMountPath(fid), std::nullopt);

  // A write is buffered, and fails when it is sent; then every later one of the file fails alike.
  char bytes[] = "abc";
  const iovec iov{bytes, 3};
  // Returns the 3 bytes taken into the buffer, although they can no longer reach a server.
  ASSERT_EQ(client().WriteBuffered(*file, 0, {&iov, 1}), 3);
  // Waiting for the flush brings the error out. The file remembers it: the next write, at offset
  // 3, is refused at once, and Close reports it again, so a caller who checks nothing but Close
  // still learns of the loss.
  EXPECT_EQ(file->FlushBuffers(0, /*wait=*/true), -1);
  EXPECT_EQ(client().WriteBuffered(*file, 3, {&iov, 1}), -1);
  EXPECT_EQ(client().Close(std::move(file)), -1);

  // Counts the file server program alone, as the DUDA is asked for the container's place.
  EXPECT_EQ(cluster().Count(FileServerProgramId), 0u);
}

}  // namespace
}  // namespace tovi::fs::test
