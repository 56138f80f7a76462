#include "fs/client/io/writebuf.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>

#include "fs/client/cache/fidmap.h"
#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/io/write_behind.h"
#include "fs/client/io/write_rpc.h"
#include "fs/client/process/settings.h"
#include "fs/client/strerror.h"
#include "fs/common/codec/compressor.h"
#include "fs/common/immortal.h"
#include "fs/common/iov_handler.h"
#include "fs/common/scope_exit.h"
#include "fs/common/trace/trace.h"
#include "fs/common/xor_crc32.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_WRITEBUF_CC);

// What one request may carry: pages of data, and bytes of the file once that is decompressed.
constexpr size_t kMaxPages = 16;
constexpr size_t kMaxFileBytes = 8 * ClusterSize;
// Beyond either of these a buffer is full. One more cluster then stays within the pages and within
// 64 pieces of data.
constexpr size_t kFullWireBytes = ClusterSize;
constexpr size_t kFullSendIovs = 48;

}  // namespace

// The buffers that are not in use. They keep what their requests have allocated.
class TovClntWriteBuffer::Spares {
 public:
  static Spares& Instance() {
    static Immortal<Spares> spares;
    return *spares;
  }

  TovClntWriteBuffer* Take() {
    const std::lock_guard lock(mutex_);
    return head_ != nullptr ? std::exchange(head_, head_->nextSpare_) : new TovClntWriteBuffer;
  }

  void Put(TovClntWriteBuffer* buffer) {
    const std::lock_guard lock(mutex_);
    buffer->nextSpare_ = std::exchange(head_, buffer);
  }

 private:
  std::mutex mutex_;
  TovClntWriteBuffer* head_ = nullptr;
};

void TovClntWriteBuffer::Free::operator()(TovClntWriteBuffer* buffer) const {
  buffer->pages_.Keep(0);
  Spares::Instance().Put(buffer);
}

TovClntWriteBuffer::Ptr TovClntWriteBuffer::Allocate(Inode& inode, const WritePiece& piece) {
  Ptr buffer(Spares::Instance().Take());
  buffer->Start(inode, piece);
  return buffer;
}

void TovClntWriteBuffer::Start(Inode& inode, const WritePiece& piece) {
  inode_ = &inode;
  offsetInPrimary_ = piece.extent.fileOffset;
  ctotal_ = wirelen_ = 0;
  sendIOV_.clear();

  writeReq_.Clear();
  *writeReq_.mutable_fid() = piece.filelet;
  writeReq_.set_offset(piece.extent.fidOffset);
  writeReq_.set_compressortype(piece.compression.compressorType);
  AddCredentials(writeReq_.mutable_creds());
  TRACE(Debug, "AddClusterToBuffer: table: %s, added credentials for user %lld", inode.Name(),
        writeReq_.creds().uid());

  if (!pages_.TakeFromPool(kMaxPages * BlockSize)) pages_.TakeOrdinary(kMaxPages * BlockSize);
}

bool TovClntWriteBuffer::FlushRequired(const WritePiece& piece) const {
  const Extent& extent = piece.extent;
  TRACE(Debug,
        "*>WBUF FlushRequired: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu off %lld",
        inode_->Name(), extent.fileOffset, extent.length, piece.filelet, extent.fidOffset);
  if (!FidEquals(piece.filelet, writeReq_.fid())) {
    TRACE(Debug, "FlushRequired: fids don't match, flush");
    return true;
  }
  if (extent.fidOffset != writeReq_.offset() + writeReq_.count()) {
    TRACE(Debug, "FlushRequired: req not contigous, flush");
    return true;
  }
  if (extent.fidOffset % BlockSize != 0) {
    TRACE(Debug, "FlushRequired: req not aligned, flush");
    return true;
  }
  // A request names one user and one codec.
  const bool needsOtherCodec =
      piece.compression.canCompress &&
      !CompressionType::Equal(piece.compression.compressorType, writeReq_.compressortype());
  return !HasRoomFor(piece) || needsOtherCodec || !AreCallerCredentials(writeReq_.creds());
}

// Whether a piece will compress is not known yet, so each of its blocks needs a page.
bool TovClntWriteBuffer::HasRoomFor(const WritePiece& piece) const {
  const Extent& extent = piece.extent;
  return wirelen_ <= kFullWireBytes && sendIOV_.size() <= kFullSendIovs &&
         writeReq_.count() + extent.length <= kMaxFileBytes &&
         NumBlocks(0, ctotal_) + NumBlocks(extent.fidOffset, extent.length) <= kMaxPages;
}

bool TovClntWriteBuffer::AddCluster(const WritePiece& piece) {
  const Extent& extent = piece.extent;
  TRACE(Debug,
        "*>WBUF Enter AddCluster: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu off "
        "%lld",
        inode_->Name(), extent.fileOffset, extent.length, piece.filelet, extent.fidOffset);
  TRACE(Debug, "AddCluster: table: %s, added credentials for user %lld", inode_->Name(),
        writeReq_.creds().uid());

  if (!AddBlocks(piece, piece.compression.canCompress, piece.compression.markCompressFailed)) {
    AddBlocks(piece, /*compress=*/false, /*compressFailed=*/true);
  }
  writeReq_.set_count(writeReq_.count() + extent.length);

  TRACE(Debug,
        "*>WBUF Exit AddCluster: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu off "
        "%lld wirelen %lld, niov %lld",
        inode_->Name(), extent.fileOffset, extent.length, piece.filelet, extent.fidOffset, wirelen_,
        sendIOV_.size());
  return !piece.continues && (wirelen_ > kFullWireBytes || !aggregateWrites);
}

// Adds all of the piece or, if one of its whole blocks does not compress, none of it.
bool TovClntWriteBuffer::AddBlocks(const WritePiece& piece, bool compress, bool compressFailed) {
  const size_t formerIovs = sendIOV_.size();
  ScopeExit undo([&, numBlocks = writeReq_.blockinfo_size(), ctotal = ctotal_, wirelen = wirelen_] {
    while (writeReq_.blockinfo_size() > numBlocks) writeReq_.mutable_blockinfo()->RemoveLast();
    sendIOV_.resize(formerIovs);
    ctotal_ = ctotal;
    wirelen_ = wirelen;
  });

  const Extent& extent = piece.extent;
  for (size_t from = 0, length = 0; from < extent.length; from += length) {
    length = LengthWithin(BlockSize, extent.fidOffset + from, extent.length - from);
    if (!compress || length != BlockSize) {
      AddPlainBlock(piece, from, length, compressFailed);
      continue;
    }

    std::array<uint8_t, BlockSize> gathered;
    iovec block = piece.data.FirstPiece(piece.dataOffset + from, BlockSize);
    if (block.iov_len != BlockSize) {
      piece.data.CopyOut(gathered.data(), BlockSize, piece.dataOffset + from);
      block.iov_base = gathered.data();
    }
    if (!AddCompressedBlock({static_cast<uint8_t*>(block.iov_base), BlockSize}, formerIovs)) {
      return false;
    }
  }
  undo.Dismiss();
  return true;
}

// The image may lengthen the last piece of data, unless that is one before `firstJoinable`.
bool TovClntWriteBuffer::AddCompressedBlock(std::span<const uint8_t> block, size_t firstJoinable) {
  const size_t page = ctotal_ / BlockSize;
  const size_t used = ctotal_ % BlockSize;
  std::array<iovec, 2> room = {iovec{pages_.Page(page) + used, BlockSize - used}};
  if (page + 1 < kMaxPages) room[1] = pages_.Iov()[page + 1];

  uint16_t length = 0;
  uint32_t crc = 0;
  const std::span<const iovec> out(room.data(), room[1].iov_base != nullptr ? 2 : 1);
  if (Compressor::Compress(writeReq_.compressortype(), block, out, &length, &crc) != 0) {
    return false;
  }

  WriteRequestBlockInfo* info = writeReq_.add_blockinfo();
  info->set_length(length);
  info->set_iscompressed(true);
  info->set_crc(crc);

  const size_t inFirstPage = std::min<size_t>(length, room[0].iov_len);
  // Within a page, the image follows the last piece without a gap.
  if (used != 0 && sendIOV_.size() > firstJoinable) {
    sendIOV_.back().iov_len += inFirstPage;
  } else {
    sendIOV_.push_back({room[0].iov_base, inFirstPage});
  }
  if (length > inFirstPage) sendIOV_.push_back({room[1].iov_base, length - inFirstPage});
  ctotal_ += length;
  wirelen_ += length;
  return true;
}

void TovClntWriteBuffer::AddPlainBlock(const WritePiece& piece, size_t from, size_t length,
                                       bool compressFailed) {
  const size_t page = NumBlocks(0, ctotal_);
  uint8_t* bytes = pages_.Page(page);
  piece.data.CopyOut(bytes, length, piece.dataOffset + from);

  WriteRequestBlockInfo* info = writeReq_.add_blockinfo();
  info->set_length(length);
  if (compressFailed) info->set_compressfailed(true);
  info->set_iscompressed(false);
  info->set_crc(XorCrc32::Compute(bytes, length, piece.extent.fidOffset + from));

  sendIOV_.push_back({bytes, length});
  ctotal_ = page * BlockSize + length;
  wirelen_ += length;
}

void TovClntWriteBuffer::FlushWrite() {
  WriteBehind& file = inode_->writeBehind();
  const Ptr self(this);
  // After one failure the file's other buffers are only dropped.
  int err = file.Error();
  try {
    if (err == 0) err = FlushWriteBuffer();
  } catch (const std::bad_alloc&) {
    err = -ENOMEM;
  }
  // The call is over, and withheld any page that a server may still read. Whoever waits for this
  // buffer, a close of its file or client among them, finds its pages free.
  pages_.Keep(0);
  file.MarkBufferClean(this, err);
}

// Returns 0 or a negative error.
int TovClntWriteBuffer::FlushWriteBuffer() {
  const ScopedIdentity writer(writeReq_.creds());
  int err = Send();
  if (err == -ESTALE) {
    err = RefetchFid();
    if (err == 0) err = Send();
  }
  if (err != 0) {
    TRACE(Err,
          "FlushWrite failed: File %s, error: %s(%lld), pfid %llu.%llu.%llu, off %lld, fid "
          "%llu.%llu.%llu",
          inode_->Name(), STRERROR(err), -int64_t{err}, inode_->primaryFid(), offsetInPrimary_,
          writeReq_.fid());
  }
  return err;
}

int TovClntWriteBuffer::Send() {
  TRACE(Debug,
        "FlushWrite begin: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, wirelen: "
        "%lld, niov %lld",
        inode_->Name(), offsetInPrimary_, writeReq_.count(), writeReq_.fid(), writeReq_.offset(),
        wirelen_, sendIOV_.size());
  if (const int err = DoWriteRPC(*inode_, &writeReq_, sendIOV_, pages_.FromPool())) {
    return AsNegative(err);
  }
  TRACE(Debug,
        "FlushWrite done: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, wirelen: "
        "%lld, niov %lld",
        inode_->Name(), offsetInPrimary_, writeReq_.count(), writeReq_.fid(), writeReq_.offset(),
        wirelen_, sendIOV_.size());
  return 0;
}

int TovClntWriteBuffer::RefetchFid() {
  Fidmap& fidmap = inode_->client().fidmap();
  fidmap.ClearEntryForOffset(*inode_, offsetInPrimary_);
  return AsNegative(fidmap.GetFidForOffset(*inode_, offsetInPrimary_, /*isUpdate=*/true,
                                           writeReq_.mutable_fid()));
}

}  // namespace tovi::fs
