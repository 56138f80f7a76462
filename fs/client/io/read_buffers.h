#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fs/client/io/file_layout.h"
#include "fs/client/io/pages.h"

namespace tovi::fs {

class IOVHandler;
class ReadFileRequest;
class ReadFileResponse;

// Takes the data of one read's reply to the caller's buffers: straight there where it can, and
// otherwise through staging pages, which it owns. It believes no length that the reply states, and
// writes nowhere but in the read's own range of the buffers.
//
// Used by the reading thread, and by the RPC thread while that one waits.
class ReadBuffers {
 public:
  struct Mismatch {
    int block = 0;
    uint32_t crc = 0;
  };

  // `extent` goes into `out` from `outOffset` on.
  ReadBuffers(const Extent& extent, IOVHandler& out, size_t outOffset)
      : extent_(extent), out_(out), outOffset_(outOffset) {}

  // Each try starts with one of these, which says in the request how the data is to come.

  // Names a pool page for each block; with `useCallerPages` the caller's own, where a whole one is
  // to be filled and is not withheld. False if the pool has too few.
  [[nodiscard]] bool PrepareLocal(bool useCallerPages, ReadFileRequest* request);
  void PrepareRemote(ReadFileRequest* request);
  // The pages that a local try has the server fill, one for each block.
  std::span<const iovec> SharedPages() const { return sharedPages_; }

  // Where the `dataLen` bytes that follow the reply go; nowhere if they cannot be what it says.
  std::span<const iovec> SetupReadIovCB(const ReadFileResponse& reply, size_t dataLen);

  // After a successful try, in this order.

  // Finds the blocks. False if the reply does not fit the request or its data.
  [[nodiscard]] bool Accept(const ReadFileResponse& reply);
  // Decrypts the blocks if they came encrypted. False if they do not decrypt, as when they were
  // damaged on the way.
  [[nodiscard]] bool Decrypt(const ReadFileResponse& reply);
  // The first block that fails its checksum.
  std::optional<Mismatch> Verify(const ReadFileResponse& reply) const;
  // Copies or decompresses the blocks that are not in place yet. False if one is damaged.
  [[nodiscard]] bool Deliver(const ReadFileResponse& reply);

 private:
  struct Block {
    // The wanted bytes: where they start in the block, how many they are, and where they go.
    size_t start = 0;
    size_t length = 0;
    size_t outOffset = 0;
    // What the server sends: those bytes, or the whole block compressed.
    bool compressed = false;
    size_t storedLength = 0;
    uint8_t* stored = nullptr;
  };

  enum class SocketData { kNone, kRefused, kReceived };

  void StartTry(ReadFileRequest* request);
  void CutIntoBlocks(size_t count);
  bool DescribeBlocks(const ReadFileResponse& reply);
  uint8_t* Destination(const Block& block) const;
  void PlaceSocketData();
  void LocateInPool();
  bool Decompress(const Block& block, uint32_t codec);

  const Extent extent_;
  IOVHandler& out_;
  const size_t outOffset_;

  std::vector<Block> blocks_;
  // For a local try: the page that the server fills for each block, and those that are ours. A try
  // that went unanswered withheld them (ServerCall::TryInPlace), so ours go back to the pool when
  // the next try starts or the read ends.
  std::vector<iovec> sharedPages_;
  Pages poolStaging_;

  SocketData socketData_ = SocketData::kNone;
  // Where the blocks' bytes from the socket go, once decrypted if they come encrypted.
  std::vector<iovec> plainIov_;
  Pages staging_;
  Pages cipher_;
};

}  // namespace tovi::fs
