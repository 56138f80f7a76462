#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/common/iov_handler.h"
#include "fs/rpc/byte_buffer.h"
#include "fs/rpc/rpc_messages.h"

namespace tovi::fs {

// A frame on its way into a socket: a head that the runtime formats, then the sender's buffers.
class OutgoingFrame {
 public:
  static constexpr size_t TmpAreaLen = 512;

  // Starts a new frame, and returns the head for the caller to fill.
  std::span<uint8_t> Reset(size_t headLen, std::span<const iovec> data, SendfileSource sendfile);
  void Clear() { Reset(0, {}, {}); }

  uint64_t Length() const { return head_.Bytes().size() + data_.TotalLen(); }

  // Back to the first byte, for another socket.
  void Rewind() { sent_ = 0; }
  // A socket has taken some of it since the last Reset or Rewind.
  bool HasBegun() const { return sent_ > 0; }

  // Its sender's buffers may go: the bytes that are not out yet are copied into the frame itself.
  // False, and nothing changed, for data that comes from a file.
  [[nodiscard]] bool KeepRest();

  // Writes what a non-blocking socket takes: 0 once the frame is out, EAGAIN, or the socket's
  // error. `moreFollows` lets the kernel hold back the end of the frame for the next one.
  [[nodiscard]] int WriteTo(int sock, bool moreFollows);

 private:
  bool SendsFromFile() const { return sendfile_.fd >= 0 && sendfile_.baseAddr; }
  ssize_t WriteFromMemory(int sock, bool moreFollows);
  ssize_t WriteFromFile(int sock);

  uint64_t sent_ = 0;
  IOVHandler data_;
  SendfileSource sendfile_;
  ByteBuffer<TmpAreaLen> head_;
};

}  // namespace tovi::fs
