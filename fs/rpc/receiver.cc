#include "fs/rpc/receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <utility>

#include "fs/rpc/call_wheel.h"
#include "fs/rpc/frame_reader.h"
#include "fs/rpc/onc_reader.h"
#include "fs/rpc/rpc_socket.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/rpc/sockets.h"

namespace tovi::fs {
namespace {

std::unique_ptr<MessageReader> ReaderFor(RpcSocket& socket, Receiver& receiver) {
  if (socket.Traits().isONC) return std::make_unique<OncReader>(socket, receiver);
  return std::make_unique<FrameReader>(socket, receiver);
}

}  // namespace

Receiver::Receiver(RpcSocket& socket)
    : socket_(socket), reader_(ReaderFor(socket, *this)), buffer_(area_) {}

void Receiver::DataArrived(bool hungUp) {
  drained_ = false;
  readsLeft_ = kMaxReadsPerTurn;
  try {
    while (socket_.IsOpen() && Step()) {
    }
  } catch (const std::bad_alloc&) {
    socket_.Close(ENOMEM);
  }

  if (!socket_.IsOpen()) return;
  if (readsLeft_ == 0) return socket_.ReportAgain();
  if (hungUp) socket_.Close(ECONNRESET);
}

bool Receiver::Step() {
  switch (phase_) {
    case Phase::ReadingMessages:
      return reader_->Step();
    case Phase::ReadingData:
      return ReadData();
    case Phase::ConsumeStale:
      return ConsumeStale();
    case Phase::WaitingForDataRead:
      break;
  }
  return false;
}

bool Receiver::InMessage() const {
  switch (phase_) {
    case Phase::ReadingMessages:
      return NumBuffered() != 0 || reader_->InMessage();
    case Phase::ReadingData:
    case Phase::ConsumeStale:
      return true;
    case Phase::WaitingForDataRead:
      break;
  }
  return false;
}

bool Receiver::IsStuck(uint64_t now, uint64_t limit) {
  if (!InMessage() || bytesIn_ != bytesAtLook_) {
    bytesAtLook_ = bytesIn_;
    quietSince_ = now;
    return false;
  }
  // The RPC thread may have been kept from reading, as in a process that was stopped.
  return now - quietSince_ >= limit && !HasUnreadBytes(socket_.Fd());
}

void Receiver::SocketClosed(int err) {
  if (getdataWA_) {
    RPC_LOG(Always, "Getdata: socket closed\n");
    FinishRead(err);
  }
  if (RpcCallContext* context = heldFor_) {
    ReleaseHold();
    context->call.dataPlace = ReceivedCall::DataPlace::LostWithSocket;
  }
}

std::optional<std::span<uint8_t>> Receiver::Peek(size_t length) {
  if (NumBuffered() < length) MakeRoomFor(length);
  while (NumBuffered() < length) {
    if (!FillBuffer()) return std::nullopt;
  }
  return buffer_.subspan(begin_, length);
}

// Moves the bytes read ahead to the start of a buffer that holds at least `length`.
void Receiver::MakeRoomFor(size_t length) {
  if (begin_ == 0 && length <= buffer_.size()) return;

  std::unique_ptr<uint8_t[]> large;
  if (length > kAreaLen) large = std::make_unique_for_overwrite<uint8_t[]>(length);
  const std::span<uint8_t> next = large ? std::span(large.get(), length) : std::span(area_);
  std::memmove(next.data(), buffer_.data() + begin_, NumBuffered());
  end_ = NumBuffered();
  begin_ = 0;
  buffer_ = next;
  largeArea_ = std::move(large);
}

bool Receiver::FillBuffer() {
  const iovec room{buffer_.data() + end_, buffer_.size() - end_};
  const size_t numRead = Read({&room, 1});
  end_ += numRead;
  return numRead != 0;
}

// 0 when there is nothing to be had now, or ever again.
size_t Receiver::Read(std::span<const iovec> pieces) {
  if (drained_ || readsLeft_ == 0) return 0;
  --readsLeft_;

  const size_t asked = TotalLength(pieces);
  const int sock = socket_.Fd();
  const bool isOne = pieces.size() == 1;
  const ssize_t got = TEMP_FAILURE_RETRY(isOne ? recv(sock, pieces[0].iov_base, asked, 0)
                                               : readv(sock, pieces.data(), pieces.size()));
  const int err = got < 0 ? errno : 0;
  RPC_LOG(
      Protocol,
      isOne ? "read(%d) ask %zu, ret %zd, errno %d\n" : "readv(%d) mtr %zu, ret %zd, errno %d\n",
      sock, asked, got, err);

  // After a short read the next byte raises an event, so there is no need to ask again.
  drained_ = got < static_cast<ssize_t>(asked);
  if (got > 0) {
    bytesIn_ += got;
    return got;
  }
  if (err != EAGAIN) socket_.Close(err ? err : ECONNRESET);
  return 0;
}

void Receiver::ReadInto(RpcWorkArea* wa, std::span<const iovec> buffers, uint64_t length) {
  RPC_LOG(Frames, "GetData: asking for %" PRIu64 "\n", length);
  phase_ = Phase::ReadingData;
  dataLeft_ = length;
  dataBuffers_ = IOVHandler(buffers);
  getdataWA_ = wa;
  wa->receiver = this;
  // A reply's data is not timed out while it keeps coming, however long that takes: IsStuck ends a
  // stream that stops in it. A program's read, and a request that is still being written, have a
  // time-out of their own.
  if (wa->kind == RpcWorkArea::Kind::DataRead || wa->state == RpcWorkArea::State::Xmitting) {
    CallWheel::Instance().RememberWA(wa);
  } else {
    wa->wheelLink.Unlink();
  }
}

bool Receiver::ReadData() {
  size_t& received = getdataWA_->dataReceived;
  const size_t wanted = std::min<uint64_t>(dataLeft_, dataBuffers_.TotalLen() - received);
  if (wanted == 0) {
    RPC_LOG_STAMPED(Frames, "GetData: got %zu\n", received);
    if (dataLeft_ == 0) {
      FinishRead(0);
      return true;
    }
    // A program may take only part of a request's data, but a call takes all of its reply's.
    const bool isReply = getdataWA_->kind != RpcWorkArea::Kind::DataRead;
    FinishRead(EPROTO);
    if (isReply) {
      RPC_LOG(Always, "Reply data longer than its buffers, from %s. Closing connection\n",
              socket_.PeerText().c_str());
      socket_.Close(kErrUnreadableStream);
    }
    return true;
  }
  if (NumBuffered() == 0) return ReadDataFromSocket(wanted);

  const size_t length = std::min(wanted, NumBuffered());
  dataBuffers_.CopyIn(&buffer_[begin_], length, received);
  Consume(length);
  received += length;
  dataLeft_ -= length;
  return true;
}

bool Receiver::ReadDataFromSocket(size_t wanted) {
  MakeRoomFor(0);
  std::array<iovec, kMaxIovPerCall> pieces;
  size_t numPieces = 0;
  const bool coversAll =
      dataBuffers_.Map(getdataWA_->dataReceived, wanted, pieces, &numPieces) == 0;
  // Whatever follows the data comes with the same read.
  if (coversAll && numPieces < pieces.size())
    pieces[numPieces++] = {buffer_.data(), buffer_.size()};

  const size_t numRead = Read(std::span(pieces).first(numPieces));
  if (numRead == 0) {
    if (socket_.IsOpen()) SetQuickAck(socket_.Fd());
    return false;
  }
  const size_t ofData = std::min(numRead, wanted);
  getdataWA_->dataReceived += ofData;
  dataLeft_ -= ofData;
  end_ = numRead - ofData;
  return true;
}

void Receiver::FinishRead(int err) {
  RpcWorkArea* wa = getdataWA_;
  AbandonRead();
  wa->ReplyComplete(err);
}

void Receiver::AbandonRead() {
  std::exchange(getdataWA_, nullptr)->receiver = nullptr;
  Discard(dataLeft_);
}

void Receiver::Hold(RpcCallContext* context) {
  phase_ = Phase::WaitingForDataRead;
  heldFor_ = context;
  context->call.receiver = this;
  context->call.dataPlace = ReceivedCall::DataPlace::InSocket;
}

// Returns the length of the data.
uint64_t Receiver::ReleaseHold() {
  ReceivedCall& call = std::exchange(heldFor_, nullptr)->call;
  call.receiver = nullptr;
  call.dataPlace = ReceivedCall::DataPlace::Gone;
  return call.dataLen;
}

void Receiver::ReadHeldData(RpcWorkArea* read) {
  ReadInto(read, read->readBuffers, ReleaseHold());
  Resume();
}

void Receiver::DropHeldData() { Discard(ReleaseHold()); }

void Receiver::Discard(uint64_t length) {
  dataLeft_ = length;
  phase_ = length == 0 ? Phase::ReadingMessages : Phase::ConsumeStale;
}

bool Receiver::ConsumeStale() {
  if (!Peek(1)) return false;
  const size_t length = std::min<uint64_t>(dataLeft_, NumBuffered());
  Consume(length);
  Discard(dataLeft_ - length);
  return true;
}

}  // namespace tovi::fs
