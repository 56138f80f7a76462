#include "fs/table/row_pages.h"

#include <algorithm>
#include <cstring>

#include "fs/client/io/file_layout.h"
#include "fs/client/io/pages.h"
#include "fs/common/xor_crc32.h"

namespace tovi::fs {

RowPages::~RowPages() {
  for (const iovec& page : pages_) FreeOnePage(page.iov_base);
}

void RowPages::Append(StringRef bytes) {
  while (!bytes.empty()) {
    if (size_ == pages_.size() * BlockSize) pages_.push_back({AllocOnePage(), 0});
    iovec& page = pages_.back();
    const size_t piece = std::min(bytes.size(), BlockSize - page.iov_len);
    std::memcpy(static_cast<char*>(page.iov_base) + page.iov_len, bytes.data(), piece);
    page.iov_len += piece;
    size_ += piece;
    bytes.remove_prefix(piece);
  }
}

void RowPages::Print(void* pages, const char* bytes, size_t len) {
  static_cast<RowPages*>(pages)->Append({bytes, len});
}

uint32_t RowPages::Checksum(size_t start, size_t end) const {
  uint32_t crc = 0;
  for (size_t offset = start; offset < end;) {
    const iovec& page = pages_[offset / BlockSize];
    const size_t inPage = offset % BlockSize;
    const size_t piece = std::min(end - offset, page.iov_len - inPage);
    crc ^= XorCrc32::Compute(static_cast<char*>(page.iov_base) + inPage, piece, offset - start);
    offset += piece;
  }
  return crc;
}

std::vector<iovec> RowPages::Map(size_t start, size_t end) const {
  std::vector<iovec> pieces;
  while (start < end) {
    const iovec& page = pages_[start / BlockSize];
    const size_t offset = start % BlockSize;
    const size_t piece = std::min(end - start, page.iov_len - offset);
    pieces.push_back({static_cast<char*>(page.iov_base) + offset, piece});
    start += piece;
  }
  return pieces;
}

}  // namespace tovi::fs
