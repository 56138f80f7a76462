// A C stream: an open file with a position and the figures of what was read.
//
// For one thread at a time.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "fs/client/cache/inode_ref.h"
#include "fs/client/io/file_io.h"
#include "hdfs.h"

namespace tovi::fs {

class TovClient;

// Reads and writes go to the client in pieces of this many bytes, each described page by page.
inline constexpr tSize kPieceBytes = 128 << 10;
inline constexpr int kPageShift = 13;
inline constexpr int kMaxPieceIov = (kPieceBytes >> kPageShift) + 1;

class InodePlus {
 public:
  explicit InodePlus(InodeRef inode) : inode_(std::move(inode)) {}

  Inode& inode() const { return *inode_; }
  // The client that opened the file, which may be of another cluster than the handle's.
  TovClient& client() const;
  uint64_t curPos() const { return curPos_; }
  void SetCurPos(uint64_t position) { curPos_ = position; }
  uint64_t totalBytesRead() const { return totalBytesRead_; }
  uint64_t localBytesRead() const { return localBytesRead_; }

  // Both return the bytes moved, or -1 with `errno`, and leave the position after the last piece
  // that succeeded. A read sees the stream's own writes.
  tSize read(uint8_t* buf, uint64_t position, tSize length);
  tSize write(const uint8_t* buf, uint64_t position, tSize length);

  // Writes out what is buffered and waits. Returns 0 or the file's first write error, positive.
  [[nodiscard]] int Flush();
  // Writes out and releases the file, whatever the result, which is that of Flush.
  [[nodiscard]] int Close();

 private:
  InodeRef inode_;
  uint64_t curPos_ = 0;
  SecondaryFid sfid_;
  uint64_t totalBytesRead_ = 0;
  uint64_t localBytesRead_ = 0;
};

// Describes the piece of `length` bytes at file offset `startOff` as one entry for each 8 KiB page
// of the file that it touches. Returns their number; `iov` has room for kMaxPieceIov.
int fillIov(iovec* iov, int numIov, const uint8_t* buf, uint64_t startOff, tSize length);
int NumPieceIov(uint64_t startOff, tSize length);

// Creates a file, or takes the regular file that has the name and truncates it when `overwrite`.
// Returns the stream, or null with `*perr` set; EEXIST also comes with a truncated stream.
std::unique_ptr<InodePlus> create(TovClient* client, const char* name, int mask, int mode,
                                  bool overwrite, short replication, uint64_t blockSize, int* perr,
                                  uint64_t* nameSizeInBytes);
// Truncates the stream's file to 0 bytes. Returns 0 or a positive error.
[[nodiscard]] int TruncateStream(InodePlus& stream);
// Opens a regular file, following a final symbolic link, after checking the access asked for.
std::unique_ptr<InodePlus> open(TovClient* client, bool read, const char* name, int* perr);

}  // namespace tovi::fs
