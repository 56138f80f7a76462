#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/client/io/file_io.h"
#include "fs/client/io/read_buffers.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {

class IOVHandler;
class TovClient;

// Reads the pieces of one FileRead, each of which lies in one FID.
//
// Used by one thread.
class PieceReader {
 public:
  // The file is `inode` or, if that is null, `file`. `out` spans the buffers of `read`.
  PieceReader(TovClient& client, Inode* inode, const UnopenedFile* file, const FileRead& read,
              IOVHandler& out);

  // Returns how many bytes the piece has, or a negative error. A hole has those below `fileSize`.
  [[nodiscard]] int Read(const Extent& piece, uint64_t fileSize);

  // What traces call the file.
  std::string Name() const;
  uint64_t LocalBytes() const { return localBytes_; }
  const ReadFileResponse& LastReply() const { return reply_; }

 private:
  [[nodiscard]] int Locate(const Extent& extent);
  int ZeroFill(const Extent& extent, uint64_t fileSize);
  void ForgetFid(const Extent& extent);

  [[nodiscard]] int Fetch(const Extent& extent);
  void BuildRequest(const Extent& extent);
  [[nodiscard]] int CallReplica(const Extent& extent, ReadBuffers& buffers);
  void ChooseTransport(const Extent& extent, bool inPlace, ReadBuffers& buffers);
  bool IsIntact(const Extent& extent, ReadBuffers& buffers) const;
  void TraceMismatch(const Extent& extent, const ReadBuffers::Mismatch& mismatch) const;
  int Fail(const Extent& extent, int err) const;

  size_t OutOffset(const Extent& extent) const { return extent.fileOffset - read_.startOff; }

  TovClient& client_;
  Inode* const inode_;
  const UnopenedFile* const file_;
  const FileRead& read_;
  IOVHandler& out_;

  // Of the current piece. For a read by name, that of the directory.
  FidMsg fid_;
  ReadFileRequest request_;
  ReadFileResponse reply_;
  uint64_t localBytes_ = 0;
};

}  // namespace tovi::fs
