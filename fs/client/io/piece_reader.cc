/*
 * Reads one piece of a file from a server into the caller's buffers. `Read` finds the FID, fills
 * holes with zeros itself and otherwise calls `Fetch`, which builds the request, lets
 * `CallReplica` run the tries, checks the bytes through `ReadBuffers` and delivers them. Stale
 * FIDs are retried in `Read` and damaged data in `Fetch`, once each, so a piece goes through
 * `CallReplica` at most four times. The request, the reply and the FID are members that these
 * steps share, so they describe only the latest piece, and the steps must run in this order.
 */
#include "fs/client/io/piece_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/client/cache/fidmap.h"
#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/process/settings.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/codec/compression_type.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

PieceReader::PieceReader(TovClient& client, Inode* inode, const UnopenedFile* file,
                         const FileRead& read, IOVHandler& out)
    : client_(client), inode_(inode), file_(file), read_(read), out_(out) {}

std::string PieceReader::Name() const {
  return inode_ != nullptr ? inode_->Name() : " for openFid2";
}

int PieceReader::Read(const Extent& piece, uint64_t fileSize) {
  // Without the attributes the server finds the chunks itself, so it is given offsets in the file.
  const Extent extent =
      inode_ != nullptr ? piece : Extent{piece.fileOffset, piece.fileOffset, piece.length};
  // Only ESTALE leads to a second pass, and a second ESTALE is final. Each pass locates the FID
  // anew, since the first may have come from an outdated cache entry.
  for (bool refetched = false;; refetched = true) {
    if (const int err = Locate(extent)) return err;
    // A cid of 0 marks a hole: there is no chunk to ask, so no request is sent.
    if (inode_ != nullptr && fid_.cid() == 0) return ZeroFill(extent, fileSize);

    const int result = Fetch(extent);
    if (result != -ESTALE) return result;
    ForgetFid(extent);
    if (refetched) return Fail(extent, ESTALE);
    TRACE(Debug, "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld", Name(),
          extent.fileOffset, extent.length);
  }
}

int PieceReader::Locate(const Extent& extent) {
  if (inode_ == nullptr) {
    fid_ = file_->fid;
    return 0;
  }
  TRACE(Debug, "ReadRPC: %s >GetFidForOffset off: %lld", Name(), extent.fileOffset);
  const int err = client_.fidmap().GetFidForOffset(*inode_, extent.fileOffset, /*isUpdate=*/false,
                                                   &fid_, read_.sfid);
  TRACE(Debug, "ReadRPC: %s <GetFidForOffset off: %lld", Name(), extent.fileOffset);
  if (err != 0) {
    TRACE(Err, "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, error %lld", Name(),
          inode_->primaryFid(), extent.fileOffset, extent.length, err);
  }
  return AsNegative(err);
}

int PieceReader::ZeroFill(const Extent& extent, uint64_t fileSize) {
  // Needs `fileOffset` below `fileSize`, or the subtraction would wrap; ReadPieces asks for no
  // piece at or past the end. For a piece at 65536 of length 65536 in a file of 100000 bytes,
  // 34464 bytes are cleared, and the short count ends the read.
  const size_t length = std::min(extent.FileEnd(), fileSize) - extent.fileOffset;
  for (size_t done = 0; done < length;) {
    // The caller's buffers may be split anywhere, so each round clears one contiguous stretch.
    const iovec piece = out_.FirstPiece(OutOffset(extent) + done, length - done);
    std::memset(piece.iov_base, 0, piece.iov_len);
    done += piece.iov_len;
  }
  return static_cast<int>(length);
}

void PieceReader::ForgetFid(const Extent& extent) {
  if (inode_ == nullptr) return;
  TRACE(Debug, "ReadRPC: %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, for off %lld",
        Name(), fid_, extent.fileOffset);
  client_.fidmap().ClearEntryForOffset(*inode_, extent.fileOffset);
  // The caller's copy is emptied along with the cache entry, because `Locate` passes it to
  // GetFidForOffset again on the next pass.
  if (read_.sfid != nullptr) *read_.sfid = {};
}

int PieceReader::Fetch(const Extent& extent) {
  BuildRequest(extent);
  // Lives across the checksum retry below, and gives its pages back when this method returns.
  ReadBuffers buffers(extent, out_, OutOffset(extent));
  while (true) {
    // An ESTALE passes through here untraced for `Read` to handle.
    if (const int err = CallReplica(extent, buffers)) return err;
    TRACE(Debug, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld", Name(), reply_.count(),
          reply_.eof(), reply_.blockinfo_size());
    // Must precede the checks: it finds where the blocks lie and makes sure that the reply
    // describes each of them.
    if (!buffers.Accept(reply_)) return Fail(extent, EIO);
    if (IsIntact(extent, buffers)) break;
    // The flag in the request doubles as the retry count. `BuildRequest` clears it, so a second
    // pass of `Read` gets its own retry. Blocks received straight into the caller's buffers may
    // have changed them even when this fails.
    if (request_.retryingoncrcfailure()) return -EIO;
    request_.set_retryingoncrcfailure(true);
  }

  // A block that passed its checksum but does not decompress is not asked for again.
  if (!buffers.Deliver(reply_)) return Fail(extent, EIO);
  if (!request_.isremote()) localBytes_ += reply_.count();
  return static_cast<int>(reply_.count());
}

void PieceReader::BuildRequest(const Extent& extent) {
  TRACE(Debug, "ReadRPC: %s %lld len: %lld, req for: fid %llu.%llu.%llu off %lld len %lld", Name(),
        extent.fileOffset, out_.TotalLen(), fid_, extent.fidOffset, extent.length);
  // The message is reused from piece to piece, so fields of the last one, such as the retry flag,
  // must go first.
  request_.Clear();
  // The attributes in the reply let the caller of the read set up an inode for the file.
  if (inode_ == nullptr) request_.set_needrespattrs(true);
  // A read by name sends the directory's FID and the name instead of the file's own FID.
  if (inode_ == nullptr && file_->name) {
    *request_.mutable_dirfid() = fid_;
    request_.set_filepath(std::string(*file_->name));
  } else {
    *request_.mutable_fid() = fid_;
  }
  request_.set_offset(extent.fidOffset);
  // ReadPieces has checked that the whole read fits an int, so this count does too, and so does
  // the length that `Fetch` returns.
  request_.set_count(extent.length);
  AddCredentials(request_.mutable_creds());
  request_.set_clientid(ReadaheadClientId);
}

// Returns 0 or a negative error.
int PieceReader::CallReplica(const Extent& extent, ReadBuffers& buffers) {
  RpcRequest extras;
  // Runs during the call, once `reply_` is filled in and the length of the data behind it is
  // known. It refers to `buffers` and to this object, so both must outlive the call.
  extras.iovSetupCB = [&](size_t dataLen) { return buffers.SetupReadIovCB(reply_, dataLen); };

  ServerCall call(client_, FileReadMCProc, fid_, Route::kReplica,
                  {.noServerTrace = NoServerTrace::kNone});
  while (call.NextTry()) {
    // The same request serves every try, and the next one may use another procedure; a value left
    // from an earlier try must not go with it.
    request_.clear_maxcompressortype();
    if (call.Procedure() == FileReadMCProc) request_.set_maxcompressortype(CompressionType::MaxVal);
    // Chosen anew on each try, since whether pages may be shared can differ between them. It sets
    // `isremote`, which picks the call below.
    ChooseTransport(extent, call.MaySharePages(), buffers);
    if (request_.isremote()) {
      call.Try(request_, &reply_, extras);
    } else {
      call.TryInPlace(request_, &reply_, buffers.SharedPages(), extras);
    }
    TRACE(Debug,
          "<ReadRPC: %s %lld len: %lld, resp for fid: %llu.%llu.%llu off %lld len %lld, err: %lld",
          Name(), extent.fileOffset, out_.TotalLen(), fid_, extent.fidOffset, extent.length,
          call.Result());
  }

  if (!call.FoundNoServer()) {
    const int err = call.Result();
    // ESTALE is expected and has a cure in `Read`, so it is not traced as a failure.
    return err == 0 || err == ESTALE ? -err : Fail(extent, err);
  }
  if (call.Resent()) {
    TRACE(Err, "Read failed for file %s, no server found for cid %llu fid %llu.%llu.%llu", Name(),
          fid_.cid(), fid_);
  } else {
    TRACE(Err, "Read failed for file %s, no server found for cid %llu", Name(), fid_.cid());
  }
  return -1;
}

void PieceReader::ChooseTransport(const Extent& extent, bool inPlace, ReadBuffers& buffers) {
  // A compressed block would have to be copied out of the caller's page anyway.
  const bool useCallerPages = inode_ != nullptr && !inode_->iscompress();
  // PrepareLocal comes last, as it takes pool pages. If the pool is short it returns false with
  // its page list half built, and PrepareRemote clears that away.
  if (inPlace && configuredLocalIO && buffers.PrepareLocal(useCallerPages, &request_)) {
    TRACE(Debug,
          ">ReadRPC: %s %lld len: %lld, local read req for fid: %llu.%llu.%llu off %lld len %lld",
          Name(), extent.fileOffset, out_.TotalLen(), fid_, extent.fidOffset, extent.length);
    return;
  }
  buffers.PrepareRemote(&request_);
  TRACE(Debug,
        ">ReadRPC: %s %lld len: %lld, remote read req for fid: %llu.%llu.%llu off %lld len %lld",
        Name(), extent.fileOffset, out_.TotalLen(), fid_, extent.fidOffset, extent.length);
}

// Data damaged on the way fails to decrypt if it came encrypted, and its checksums if not.
bool PieceReader::IsIntact(const Extent& extent, ReadBuffers& buffers) const {
  // Decryption writes the plain bytes that `Verify` then reads, so a failure must stop here.
  if (!buffers.Decrypt(reply_)) {
    TRACE(Err,
          "*** Read: DECRYPTION FAILURE, file %s, fid %llu.%llu.%llu off %lld len %lld, "
          "encrypted length %lld",
          Name(), fid_, extent.fidOffset, extent.length, reply_.encryptedlength());
    return false;
  }
  // Checksums cover the bytes as sent, so they come before decompression.
  const std::optional<ReadBuffers::Mismatch> mismatch = buffers.Verify(reply_);
  if (mismatch) TraceMismatch(extent, *mismatch);
  return !mismatch;
}

void PieceReader::TraceMismatch(const Extent& extent, const ReadBuffers::Mismatch& mismatch) const {
  // The index is within the reply, because `Accept` refuses one with fewer block descriptions than
  // blocks.
  const ReadResponseBlockInfo& block = reply_.blockinfo(mismatch.block);
  TRACE(Err,
        "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x eof(%lld) len(%lld) "
        "isRemote(%lld)",
        block.iscompressed() ? " Compressed" : "", mismatch.block, mismatch.crc, block.crc(),
        reply_.eof(), block.length(), reply_.isremote());
  TRACE(Err,
        "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, "
        "%llu.%llu.%llu off %lld len %lld",
        Name(), inode_ != nullptr ? inode_->primaryFid() : fid_, extent.fileOffset, out_.TotalLen(),
        fid_, extent.fidOffset, extent.length);
}

int PieceReader::Fail(const Extent& extent, int err) const {
  TRACE(Err, "Read failed for file %s, error %s(%lld), off %lld len %lld for fid %llu.%llu.%llu",
        Name(), STRERROR(err), err, extent.fileOffset, extent.length, fid_);
  return AsNegative(err);
}

}  // namespace tovi::fs
