// Helpers for tests that write and read files through a TovClient.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/io/file_io.h"
#include "fs/client/io/shmem.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {

// Vectors over `bytes`, cut after each of `cuts` bytes in turn, and then at the end.
inline std::vector<iovec> CutInto(std::string_view bytes, const std::vector<size_t>& cuts = {}) {
  std::vector<iovec> iov;
  auto* data = const_cast<char*>(bytes.data());
  size_t done = 0;
  for (size_t i = 0; done < bytes.size(); ++i) {
    const size_t length =
        cuts.empty() ? bytes.size() : std::min(cuts[i % cuts.size()], bytes.size() - done);
    iov.push_back({data + done, length});
    done += length;
  }
  return iov;
}

class FileIoFixture : public ClientFixture {
 protected:
  static InodeRef OpenWith(TovClient& client, std::string_view path) {
    InodeRef inode;
    if (const int err = client.Open(path, &inode)) {
      throw std::runtime_error("open " + std::string(path) + ": " + std::to_string(err));
    }
    return inode;
  }
  InodeRef Open(std::string_view path) const { return OpenWith(client(), path); }

  static int Write(TovClient& client, Inode& inode, uint64_t offset, std::string_view bytes,
                   const std::vector<size_t>& cuts = {}) {
    return client.WriteBuffered(inode, offset, CutInto(bytes, cuts));
  }
  int Write(Inode& inode, uint64_t offset, std::string_view bytes) const {
    return Write(client(), inode, offset, bytes);
  }

  // What a read of `length` bytes gave, or the error's number in place of the bytes.
  struct ReadResult {
    int result = 0;
    std::string bytes;
    ReadOutcome outcome;
  };

  // The buffer is cut after each of `cuts` bytes, and the bytes behind it must stay as they are.
  static ReadResult ReadWith(TovClient& client, Inode& inode, uint64_t offset, size_t length,
                             const std::vector<size_t>& cuts = {}) {
    constexpr char kGuard = '\x5a';
    constexpr size_t kGuardBytes = 64;
    std::string buffer(length + kGuardBytes, kGuard);
    ReadResult read;
    const std::vector<iovec> iov = CutInto(std::string_view(buffer).substr(0, length), cuts);
    read.result = client.ReadRPC(inode, {.startOff = offset, .iov = iov}, &read.outcome);
    EXPECT_EQ(buffer.substr(length), std::string(kGuardBytes, kGuard)) << "written past the end";
    if (read.result >= 0) read.bytes = buffer.substr(0, read.result);
    return read;
  }
  ReadResult Read(Inode& inode, uint64_t offset, size_t length) const {
    return ReadWith(client(), inode, offset, length);
  }

  // Every page of the pool is free again, once the writer threads have finished.
  static bool PoolIsWhole() { return shmem->NumFreePages() == shmem->TotalPages(); }
};

}  // namespace tovi::fs::test
