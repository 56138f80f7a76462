/*
 * Decides where the bytes of a read reply land and brings them to the caller's buffers. A local
 * try names pool pages for the server to fill; a remote one gets its bytes through
 * `SetupReadIovCB`, which picks the memory once the reply is known. Both cut the range into the
 * same blocks, and `blocks_` carries each block's place from there through `Accept`, `Decrypt`,
 * `Verify` and `Deliver`. `socketData_` tells `Accept` which way the data came, or that it was
 * refused.
 */
#include "fs/client/io/read_buffers.h"

#include <algorithm>
#include <array>

#include "fs/client/io/shmem.h"
#include "fs/common/codec/compressor.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/common/xor_crc32.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/security/encryption.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

bool IsPoolPage(const uint8_t* address) {
  // The request names pages by index, so an address inside a page will not do.
  return shmem->Contains(address) && shmem->GetShmOff(address) % BlockSize == 0;
}

// Fewer and longer vectors make cheaper system calls.
void AppendOrExtend(std::vector<iovec>* vectors, uint8_t* bytes, size_t length) {
  if (!vectors->empty()) {
    iovec& last = vectors->back();
    // Three whole blocks that lie end to end become one vector of 24576 bytes.
    if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == bytes) {
      last.iov_len += length;
      return;
    }
  }
  vectors->push_back({bytes, length});
}

}  // namespace

// Undoes the last try, whose request and buffers are reused. Page indexes would otherwise pile up
// in the request, and an old `socketData_` could make `Accept` take a reply whose data never came.
void ReadBuffers::StartTry(ReadFileRequest* request) {
  request->clear_shmsegid();
  request->clear_shmindex();
  sharedPages_.clear();
  poolStaging_.Keep(0);
  socketData_ = SocketData::kNone;
}

void ReadBuffers::PrepareRemote(ReadFileRequest* request) {
  StartTry(request);
  request->set_isremote(true);
}

bool ReadBuffers::PrepareLocal(bool useCallerPages, ReadFileRequest* request) {
  StartTry(request);
  CutIntoBlocks(extent_.length);

  // A compressed block takes its page from the start, whatever part of it was asked for. A caller's
  // page that a try withheld is not named again: its data comes through a page of ours, where the
  // checksums are taken on bytes that no held request can write.
  sharedPages_.reserve(blocks_.size());
  size_t numStaged = 0;
  for (const Block& block : blocks_) {
    // The server is given the whole page, so a partly wanted block could overwrite bytes outside
    // the read.
    uint8_t* page = useCallerPages && block.length == BlockSize ? Destination(block) : nullptr;
    if (!IsPoolPage(page) || shmem->IsWithheld(page)) {
      page = nullptr;
      ++numStaged;
    }
    sharedPages_.push_back({page, BlockSize});
  }
  // Without enough pages the request is not yet marked local, and the caller must prepare a remote
  // try.
  if (!poolStaging_.TakeFromPool(numStaged * BlockSize)) return false;
  if (numStaged < blocks_.size()) TRACE(Debug, "Using caller passed shared memory for read");

  request->set_isremote(false);
  request->set_shmsegid(shmem->GetShmid());
  // The gaps are filled in block order, and there are exactly `numStaged` of them. The indexes
  // must keep that order too, as the k-th page belongs to the k-th block.
  size_t nextStaged = 0;
  for (iovec& page : sharedPages_) {
    if (page.iov_base == nullptr) page.iov_base = poolStaging_.Page(nextStaged++);
    request->add_shmindex(shmem->GetPageIndex(page.iov_base));
  }
  return true;
}

// Makes `blocks_` the blocks of the first `count` bytes of the range.
void ReadBuffers::CutIntoBlocks(size_t count) {
  // For 20480 bytes at FID offset 4096 this gives three blocks: 4096 bytes starting at 4096 in the
  // first, then two of 8192. They go to 0, 4096 and 12288 past `outOffset_`. A count of 0 gives
  // none.
  blocks_.resize(NumBlocks(extent_.fidOffset, count));
  size_t done = 0;
  for (Block& block : blocks_) {
    const uint64_t offset = extent_.fidOffset + done;
    block = {.start = offset % BlockSize,
             .length = LengthWithin(BlockSize, offset, count - done),
             .outOffset = outOffset_ + done};
    done += block.length;
  }
}

// Makes `blocks_` the blocks that the reply delivers. False if it cannot be an answer to this read.
bool ReadBuffers::DescribeBlocks(const ReadFileResponse& reply) {
  // Checked before cutting, since the blocks' places in the caller's buffers follow from this
  // count.
  if (reply.count() > extent_.length) return false;
  CutIntoBlocks(reply.count());
  if (static_cast<size_t>(reply.blockinfo_size()) < blocks_.size()) return false;

  for (int k = 0; k < static_cast<int>(blocks_.size()); ++k) {
    Block& block = blocks_[k];
    const ReadResponseBlockInfo& info = reply.blockinfo(k);
    block.compressed = info.iscompressed();
    block.storedLength = info.length();
    TRACE(Debug, "%lld: rbi->len=%llu comp(%lld)", k, info.length(), info.iscompressed());
    // These limits keep the later steps inside one page: a compressed block has 1 to 8192 bytes,
    // and a plain one exactly the wanted bytes.
    const bool fits = block.compressed ? block.storedLength > 0 && block.storedLength <= BlockSize
                                       : block.storedLength == block.length;
    if (!fits) return false;
  }
  return true;
}

// Where the block's wanted bytes belong, or null if the caller's buffers are cut within them.
uint8_t* ReadBuffers::Destination(const Block& block) const {
  const iovec piece = out_.FirstPiece(block.outOffset, block.length);
  return piece.iov_len == block.length ? static_cast<uint8_t*>(piece.iov_base) : nullptr;
}

std::span<const iovec> ReadBuffers::SetupReadIovCB(const ReadFileResponse& reply, size_t dataLen) {
  TRACE(Debug, "SetupRd(%llu, %llu) bInfo(%lld)", extent_.fidOffset, extent_.length,
        reply.blockinfo_size());
  // Refused until proven otherwise, so that each early return below makes `Accept` fail.
  socketData_ = SocketData::kRefused;
  if (!DescribeBlocks(reply)) return {};

  PlaceSocketData();
  const size_t plainLength = TotalLength(plainIov_);
  const bool encrypted = reply.has_datakey();
  // The vectors must take exactly what follows on the socket, so any other length is refused
  // before a byte is stored.
  if (dataLen != (encrypted ? GetEncryptedSize(plainLength) : plainLength)) return {};
  if (encrypted && dataLen != reply.encryptedlength()) return {};

  socketData_ = SocketData::kReceived;
  if (!encrypted) return plainIov_;
  // Encrypted bytes wait in pages of their own; `Decrypt` later writes the plain ones to
  // `plainIov_`.
  cipher_.TakeOrdinary(dataLen);
  return cipher_.Iov();
}

void ReadBuffers::PlaceSocketData() {
  size_t numStaged = 0;
  // Staging pages are counted first and taken in one go, because taking more would replace those
  // already handed out.
  for (Block& block : blocks_) {
    block.stored = block.compressed ? nullptr : Destination(block);
    if (block.stored == nullptr) ++numStaged;
  }
  staging_.TakeOrdinary(numStaged * BlockSize);

  plainIov_.clear();
  size_t nextStaged = 0;
  for (Block& block : blocks_) {
    if (block.stored == nullptr) block.stored = staging_.Page(nextStaged++);
    // Blocks follow each other on the socket without padding, so the vectors must be in block
    // order. A staged plain block therefore starts at the front of its page, whatever its `start`.
    AppendOrExtend(&plainIov_, block.stored, block.storedLength);
  }
}

void ReadBuffers::LocateInPool() {
  // The reply may have fewer blocks than the request named pages, but both are cut from the same
  // offset, so the indexes agree. Unlike staged socket data, a plain block here lies at its own
  // offset in the page.
  for (size_t k = 0; k < blocks_.size(); ++k) {
    Block& block = blocks_[k];
    block.stored =
        static_cast<uint8_t*>(sharedPages_[k].iov_base) + (block.compressed ? 0 : block.start);
  }
}

bool ReadBuffers::Accept(const ReadFileResponse& reply) {
  if (socketData_ == SocketData::kRefused) return false;
  if (socketData_ == SocketData::kReceived) return true;

  if (!DescribeBlocks(reply)) return false;
  // A reply of 0 bytes, as at the end of the file, needs no data from either side.
  if (blocks_.empty()) return true;
  // Bytes are claimed but none came by the socket, so they can only be in pages that this try
  // shared.
  if (sharedPages_.empty() || reply.isremote()) return false;
  LocateInPool();
  return true;
}

bool ReadBuffers::Decrypt(const ReadFileResponse& reply) {
  // Data in the pool never comes encrypted.
  if (socketData_ != SocketData::kReceived || !reply.has_datakey()) return true;
  // Qualified because the member of the same name hides the function.
  return fs::Decrypt(reply.datakey(), cipher_.Iov(), plainIov_) == 0;
}

std::optional<ReadBuffers::Mismatch> ReadBuffers::Verify(const ReadFileResponse& reply) const {
  for (int k = 0; const Block& block : blocks_) {
    // Part of a plain block is summed with its offset in the block, a compressed image from 0.
    const uint32_t crc =
        XorCrc32::Compute(block.stored, block.storedLength, block.compressed ? 0 : block.start);
    if (crc != reply.blockinfo(k).crc()) return Mismatch{k, crc};
    ++k;
  }
  return std::nullopt;
}

bool ReadBuffers::Deliver(const ReadFileResponse& reply) {
  for (int k = 0; const Block& block : blocks_) {
    const ReadResponseBlockInfo& info = reply.blockinfo(k++);
    if (block.compressed) {
      const uint32_t codec =
          info.has_compressortype() ? info.compressortype() : DefaultCompressionType;
      // Blocks already in place are skipped. Where the caller's buffers split a block,
      // `Destination` is null, so it is copied in pieces.
      if (!Decompress(block, codec)) return false;
    } else if (block.stored != Destination(block)) {
      out_.CopyIn(block.stored, block.length, block.outOffset);
    }
  }
  return true;
}

bool ReadBuffers::Decompress(const Block& block, uint32_t codec) {
  // A codec writes a whole block, and not over its own input.
  uint8_t* destination = block.length == BlockSize ? Destination(block) : nullptr;
  // The two are equal when the server put a compressed image into the caller's own page; it is
  // then unpacked on the stack and copied back.
  const bool direct = destination != nullptr && destination != block.stored;
  std::array<uint8_t, BlockSize> whole;

  const iovec image{block.stored, block.storedLength};
  const int length =
      Compressor::Decompress(codec, {&image, 1}, direct ? destination : whole.data(), BlockSize);
  // Anything but a full block counts as damage, even if the wanted part came out.
  if (length != static_cast<int>(BlockSize)) return false;
  // With `start` and `length` both 4096, only the second half of the block reaches the caller.
  if (!direct) out_.CopyIn(whole.data() + block.start, block.length, block.outOffset);
  return true;
}

}  // namespace tovi::fs
