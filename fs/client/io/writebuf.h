#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fs/client/io/file_io.h"
#include "fs/client/io/file_layout.h"
#include "fs/client/io/pages.h"
#include "fs/client/io/writequeue.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {

class IOVHandler;

// The part of a write that lies in one cluster of one FID.
struct WritePiece {
  const FidMsg& filelet;
  Extent extent;
  // The whole write's bytes, and where among them this piece begins.
  IOVHandler& data;
  size_t dataOffset = 0;
  WriteCompression compression;
  // The write goes on in this FID.
  bool continues = false;
};

// Contiguous data of one FID and one user, laid out as one write request: each block with its
// length and checksum, and compressed where the file allows.
//
// Filled by one thread at a time and then sent by one; the file's WriteBehind sees to that.
class TovClntWriteBuffer final : public WriteBuffer {
 public:
  // Gives a buffer's pages back and keeps it for reuse.
  struct Free {
    void operator()(TovClntWriteBuffer* buffer) const;
  };
  using Ptr = std::unique_ptr<TovClntWriteBuffer, Free>;

  // An empty buffer that starts where `piece` does, for the calling thread's user.
  static Ptr Allocate(Inode& inode, const WritePiece& piece);

  // Whether the piece cannot join this buffer.
  bool FlushRequired(const WritePiece& piece) const;
  // Copies in a piece that can. Returns whether the buffer is to be sent now.
  bool AddCluster(const WritePiece& piece);
  // No more will be added: gives back the pages that were not needed.
  void Seal() { pages_.Keep(ctotal_); }

  // The buffer's range of the file.
  uint64_t StartPos() const { return offsetInPrimary_; }
  uint64_t EndPos() const { return offsetInPrimary_ + writeReq_.count(); }

  // Sends the buffer, tells the file's WriteBehind how that went, and frees the buffer.
  void FlushWrite() override;

 private:
  class Spares;

  void Start(Inode& inode, const WritePiece& piece);
  bool HasRoomFor(const WritePiece& piece) const;

  bool AddBlocks(const WritePiece& piece, bool compress, bool compressFailed);
  bool AddCompressedBlock(std::span<const uint8_t> block, size_t firstJoinable);
  void AddPlainBlock(const WritePiece& piece, size_t from, size_t length, bool compressFailed);

  [[nodiscard]] int FlushWriteBuffer();
  [[nodiscard]] int Send();
  [[nodiscard]] int RefetchFid();

  Inode* inode_ = nullptr;
  uint64_t offsetInPrimary_ = 0;
  WriteFileRequest writeReq_;

  // Compressed blocks lie back to back in the pages; a plain one starts a page of its own.
  Pages pages_;
  // How far the pages are filled.
  size_t ctotal_ = 0;
  // The blocks' bytes without the gaps between them, and how many those are.
  std::vector<iovec> sendIOV_;
  size_t wirelen_ = 0;

  TovClntWriteBuffer* nextSpare_ = nullptr;
};

}  // namespace tovi::fs
