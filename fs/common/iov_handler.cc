/*
 * Walks a list of buffers as one run of bytes. SeekToRange checks the range and places the cursor,
 * then TakePiece returns one contiguous piece and advances; copying and mapping repeat that until
 * the range is covered.
 */
#include "fs/common/iov_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/common/check.h"

namespace tovi::fs {

void IOVHandler::Init(std::span<const iovec> vectors, size_t totalLen) {
  iov_ = vectors.data();
  niov_ = vectors.size();
  totalLen_ = totalLen;
  curOff_ = curIdx_ = curOffInIov_ = 0;
}

int IOVHandler::Map(size_t offset, size_t byteCount, std::span<iovec> out, size_t* numFilled) {
  SeekToRange(offset, byteCount);
  *numFilled = 0;
  for (size_t done = 0; done < byteCount;) {
    // On E2BIG the vectors filled so far stay in `out`.
    if (*numFilled == out.size()) return E2BIG;
    const iovec piece = TakePiece(byteCount - done);
    out[(*numFilled)++] = piece;
    done += piece.iov_len;
  }
  return 0;
}

iovec IOVHandler::FirstPiece(size_t offset, size_t byteCount) {
  SeekToRange(offset, byteCount);
  return TakePiece(byteCount);
}

void IOVHandler::CopyOut(void* dst, size_t byteCount, size_t offset) {
  SeekToRange(offset, byteCount);
  for (size_t done = 0; done < byteCount;) {
    const iovec piece = TakePiece(byteCount - done);
    std::memcpy(static_cast<char*>(dst) + done, piece.iov_base, piece.iov_len);
    done += piece.iov_len;
  }
}

void IOVHandler::CopyIn(const void* src, size_t byteCount, size_t offset) {
  SeekToRange(offset, byteCount);
  for (size_t done = 0; done < byteCount;) {
    const iovec piece = TakePiece(byteCount - done);
    std::memcpy(piece.iov_base, static_cast<const char*>(src) + done, piece.iov_len);
    done += piece.iov_len;
  }
}

void IOVHandler::SeekToRange(size_t offset, size_t byteCount) {
  // Catches a sum that wraps round, which could pass the next check.
  TOVI_CHECK(offset + byteCount >= offset);
  TOVI_CHECK(offset + byteCount <= totalLen_);
  // The cursor only steps forwards, so going back restarts at the front. With vectors of 4 and 6
  // bytes, a move from 8 to 5 takes 4 bytes, then 1, and ends at offset 1 of the second.
  if (offset < curOff_) curOff_ = curIdx_ = curOffInIov_ = 0;
  while (curOff_ < offset) TakePiece(offset - curOff_);
}

iovec IOVHandler::TakePiece(size_t limit) {
  // Steps past used-up and empty vectors, which would otherwise yield a piece of no bytes and
  // stall the callers' loops.
  for (; curIdx_ < niov_ && curOffInIov_ == iov_[curIdx_].iov_len; ++curIdx_) curOffInIov_ = 0;
  TOVI_CHECK(curIdx_ < niov_);

  const iovec& current = iov_[curIdx_];
  const iovec piece{static_cast<char*>(current.iov_base) + curOffInIov_,
                    std::min(limit, current.iov_len - curOffInIov_)};
  curOff_ += piece.iov_len;
  curOffInIov_ += piece.iov_len;
  return piece;
}

}  // namespace tovi::fs
