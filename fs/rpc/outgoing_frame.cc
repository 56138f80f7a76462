#include "fs/rpc/outgoing_frame.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "fs/rpc/sockets.h"

namespace tovi::fs {

std::span<uint8_t> OutgoingFrame::Reset(size_t headLen, std::span<const iovec> data,
                                        SendfileSource sendfile) {
  sent_ = 0;
  data_ = IOVHandler(data);
  sendfile_ = sendfile;
  return head_.Reset(headLen);
}

bool OutgoingFrame::KeepRest() {
  if (SendsFromFile()) return false;
  const std::span<const uint8_t> head = head_.Bytes();
  const size_t headSent = std::min<uint64_t>(sent_, head.size());
  const size_t dataSent = sent_ - headSent;
  const size_t dataLeft = data_.TotalLen() - dataSent;

  ByteBuffer<TmpAreaLen> rest;
  const std::span<uint8_t> bytes = rest.Reset(head.size() - headSent + dataLeft);
  const auto dataStart = std::ranges::copy(head.subspan(headSent), bytes.begin()).out;
  data_.CopyOut(&*dataStart, dataLeft, dataSent);
  head_ = std::move(rest);
  data_ = IOVHandler();
  sent_ = 0;
  return true;
}

int OutgoingFrame::WriteTo(int sock, bool moreFollows) {
  while (sent_ < Length()) {
    const bool fromFile = SendsFromFile() && sent_ >= head_.Bytes().size();
    const ssize_t written = fromFile ? WriteFromFile(sock) : WriteFromMemory(sock, moreFollows);
    if (written == 0) return EIO;  // the file is shorter than its mapping
    if (written < 0 && errno != EINTR) return errno;
    if (written > 0) sent_ += written;
  }
  return 0;
}

ssize_t OutgoingFrame::WriteFromMemory(int sock, bool moreFollows) {
  const std::span<uint8_t> head = head_.Bytes();
  const size_t dataSent = sent_ - std::min<uint64_t>(sent_, head.size());
  const size_t dataLeft = data_.TotalLen() - dataSent;

  std::array<iovec, kMaxIovPerCall> pieces;
  size_t numPieces = 0;
  if (sent_ < head.size()) pieces[numPieces++] = {&head[sent_], head.size() - sent_};

  bool endsFrame = dataLeft == 0;
  if (!endsFrame && !SendsFromFile()) {
    size_t numMapped = 0;
    endsFrame =
        data_.Map(dataSent, dataLeft, std::span(pieces).subspan(numPieces), &numMapped) == 0;
    numPieces += numMapped;
  }

  msghdr message = {};
  message.msg_iov = pieces.data();
  message.msg_iovlen = numPieces;
  return sendmsg(sock, &message, MSG_NOSIGNAL | (moreFollows || !endsFrame ? MSG_MORE : 0));
}

ssize_t OutgoingFrame::WriteFromFile(int sock) {
  const size_t dataSent = sent_ - head_.Bytes().size();
  const iovec piece = data_.FirstPiece(dataSent, data_.TotalLen() - dataSent);
  off_t offset =
      static_cast<const char*>(piece.iov_base) - static_cast<const char*>(sendfile_.baseAddr);
  return sendfile(sock, sendfile_.fd, &offset, piece.iov_len);
}

}  // namespace tovi::fs
