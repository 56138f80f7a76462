#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "fs/common/iov_handler.h"

namespace tovi::fs {

class RpcCallContext;
class RpcSocket;
struct RpcWorkArea;

// What a reader closes its socket with when what came on it cannot be taken: a length that no
// message has, a frame that fails its check or may not come on the connection, a reply that names
// another call, a request for a program that is not served here, data that no buffer holds. The
// calls on the connection then end as on any lost connection, and are tried again. E2BIG and ENOSYS
// keep their own meanings: a request too large to leave, a call that the peer rejected.
inline constexpr int kErrUnreadableStream = EPROTO;

// One protocol's way of finding the messages in a stream.
class MessageReader {
 public:
  virtual ~MessageReader() = default;

  // Takes the next part of a message from the receiver. False when that has not all arrived.
  virtual bool Step() = 0;
  // It has taken part of a message and waits for the rest.
  virtual bool InMessage() const { return false; }
};

// The reading side of a socket. Its reader takes messages from it; the data that follows one it
// puts into somebody's buffers, holds until a program asks for it, or throws away. Every byte of
// data goes one of those ways, so the next message is always looked for in the right place.
//
// It reads ahead, so that small messages cost one read or less, and large data still goes straight
// from the socket to its buffers.
//
// For the RPC thread.
class Receiver {
 public:
  explicit Receiver(RpcSocket& socket);

  // Reads for as long as there is something to read and somewhere to put it. `hungUp` says that
  // the stream ends with what is there.
  void DataArrived(bool hungUp);
  // Fails whoever is waiting for data.
  void SocketClosed(int err);

  // For the reader.

  // The next `length` bytes, which may be changed in place and are good until the next call.
  // Nothing while they have not all arrived.
  std::optional<std::span<uint8_t>> Peek(size_t length);
  void Consume(size_t length) { begin_ += length; }

  // What becomes of the `length` bytes of data that end a message, if it has any: every message
  // ends with one of these. ReadInto ends the call or data read when its buffers have been
  // filled, with EPROTO if they were too small; the data of a reply that they cannot hold also
  // closes the socket, since its length may be what is wrong.
  void ReadInto(RpcWorkArea* wa, std::span<const iovec> buffers, uint64_t length);
  void Hold(RpcCallContext* context);
  void Discard(uint64_t length);

  // Looked at once a second, `now` in whole seconds. True when a message has begun and nothing more
  // has come for `limit` seconds: its length may be wrong or bytes may have been lost, and then
  // nothing after it can be found. Silence between messages is only a slow peer, and data held for
  // its program waits on purpose.
  bool IsStuck(uint64_t now, uint64_t limit);

  // For whoever holds the context, or the record.

  void ReadHeldData(RpcWorkArea* read);
  // Reading goes on at Resume.
  void DropHeldData();
  void Resume() { DataArrived(false); }
  // Leaves the record's buffers alone from now on, and the record to its owner.
  void AbandonRead();

 private:
  enum class Phase : uint8_t { ReadingMessages, ReadingData, WaitingForDataRead, ConsumeStale };

  static constexpr size_t kAreaLen = 4096;
  // So that one busy peer does not keep the RPC thread to itself.
  static constexpr int kMaxReadsPerTurn = 64;

  bool Step();
  bool InMessage() const;
  bool ReadData();
  bool ReadDataFromSocket(size_t wanted);
  void FinishRead(int err);
  bool ConsumeStale();
  uint64_t ReleaseHold();

  size_t NumBuffered() const { return end_ - begin_; }
  void MakeRoomFor(size_t length);
  bool FillBuffer();
  size_t Read(std::span<const iovec> pieces);

  RpcSocket& socket_;
  const std::unique_ptr<MessageReader> reader_;
  Phase phase_ = Phase::ReadingMessages;

  // The last read emptied the socket, and no event has come since.
  bool drained_ = true;
  int readsLeft_ = 0;

  // For IsStuck: of all bytes read, and of those that had come at the time given.
  uint64_t bytesIn_ = 0;
  uint64_t bytesAtLook_ = 0;
  uint64_t quietSince_ = 0;

  // Of the data being read or thrown away.
  uint64_t dataLeft_ = 0;
  RpcCallContext* heldFor_ = nullptr;
  RpcWorkArea* getdataWA_ = nullptr;
  IOVHandler dataBuffers_;

  // The bytes read ahead are those from begin_ to end_ of buffer_, which is area_ unless one
  // message needs more.
  std::span<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::unique_ptr<uint8_t[]> largeArea_;
  std::array<uint8_t, kAreaLen> area_;
};

}  // namespace tovi::fs
