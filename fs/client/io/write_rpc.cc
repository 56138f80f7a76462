#include "fs/client/io/write_rpc.h"

#include <cerrno>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/io/pages.h"
#include "fs/client/io/shmem.h"
#include "fs/client/process/settings.h"
#include "fs/client/server_call.h"
#include "fs/common/codec/compression_type.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/common/xor_crc32.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/security/encryption.h"
#include "fs/security/random.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// Says how a request's data travels, which can change from try to try.
class WriteData {
 public:
  WriteData(WriteFileRequest* request, std::span<const iovec> plain)
      : request_(*request), plain_(plain) {}

  // The server is to read the data from the page pool.
  void LeaveInPool() {
    ClearRoute();
    request_.set_isremote(false);
    request_.set_shmsegid(shmem->GetShmid());

    IOVHandler bytes(plain_);
    size_t offset = 0;
    for (WriteRequestBlockInfo& block : *request_.mutable_blockinfo()) {
      for (const size_t end = offset + block.length(); offset < end;) {
        const iovec piece = bytes.FirstPiece(offset, end - offset);
        ShmIovec* place = block.add_shmiov();
        place->set_base(shmem->GetShmOff(piece.iov_base));
        place->set_len(piece.iov_len);
        offset += piece.iov_len;
      }
    }
  }

  // The data is to follow the request, as Payload.
  [[nodiscard]] int SendAlong(const RpcBinding& server, bool encrypted) {
    ClearRoute();
    request_.set_isremote(true);
    if (!encrypted) return 0;

    if (encryptedLength_ == 0) {
      if (const int err = EncryptFor(server)) return err;
    }
    request_.set_encryptedlength(encryptedLength_);
    *request_.mutable_datakey() = key_;
    return 0;
  }

  std::span<const iovec> Payload() const { return request_.has_datakey() ? cipher_.Iov() : plain_; }

 private:
  void ClearRoute() {
    request_.clear_shmsegid();
    request_.clear_encryptedlength();
    request_.clear_datakey();
    for (WriteRequestBlockInfo& block : *request_.mutable_blockinfo()) block.clear_shmiov();
  }

  // The key travels in the request, so the blob also serves for tries at other servers.
  int EncryptFor(const RpcBinding& server) {
    if (!server.GetSessionKey(&key_)) GenerateRandomKey(&key_);
    if (!key_.has_key()) {
      TRACE(Err, "Key has no data");
    } else if (key_.key().empty()) {
      TRACE(Err, "Key size of 0 is not valid");
    }

    cipher_.TakeOrdinary(GetEncryptedSize(TotalLength(plain_)));
    const int err = Encrypt(key_, plain_, cipher_.Iov(), &encryptedLength_);
    if (err != 0) {
      TRACE(Err, "Encryption failed with return code %lld for fid %llu.%llu.%llu", err,
            request_.fid());
    }
    return err;
  }

  WriteFileRequest& request_;
  const std::span<const iovec> plain_;
  Key key_;
  Pages cipher_;
  size_t encryptedLength_ = 0;
};

int CallMaster(Inode& inode, WriteFileRequest* request, std::span<const iovec> plain,
               bool allPagesFromShm, WriteFileResponse* response) {
  TovClient& client = inode.client();
  const bool encrypted = client.DataSecurityOn() && inode.wireSecurityEnabled();
  // The older procedure knows only LZF.
  const bool needsNewerProc =
      !CompressionType::Equal(request->compressortype(), CompressionType::LZF);

  WriteData data(request, plain);
  ServerCall call(client, FileWriteMCProc, request->fid(), Route::kMaster,
                  {.stopIfUnknown = needsNewerProc, .noServerTrace = NoServerTrace::kNone});
  while (call.NextTry()) {
    if (allPagesFromShm && configuredLocalIO && call.MaySharePages()) {
      TRACE(Debug, ">DoWriteRPC: local write for File %s", inode.Name());
      data.LeaveInPool();
      call.TryInPlace(*request, response, plain);
    } else {
      TRACE(Debug, ">DoWriteRPC: remote write for File %s", inode.Name());
      if (const int err = data.SendAlong(call.Server(), encrypted)) return err;
      call.Try(*request, response, {.data = data.Payload()});
    }
    TRACE(Debug, "<DoWriteRPC: write resp for File %s, ret: %lld", inode.Name(), call.Result());
  }

  if (!call.FoundNoServer()) return call.Result();
  TRACE(Err, "write failed for file %s, no server found for cid %llu", inode.Name(),
        request->fid().cid());
  return -1;
}

}  // namespace

int DoWriteRPC(Inode& inode, WriteFileRequest* request, std::span<const iovec> data,
               bool allPagesFromShm) {
  TRACE(Debug, " -- Enter DoWriteRPC -- %s", inode.Name());
  request->set_needrespattrs(true);
  request->set_checkpermsforowner(true);
  inode.client().CheckIfNewRpcsEnabled();

  WriteFileResponse response;
  const int err = CallMaster(inode, request, data, allPagesFromShm, &response);
  if (err == EBADE) {
    TRACE(Err, "write failed for file %s, because the crc is invalid on the data pages",
          inode.Name());
    // Shows whether the damage was done here or on the way.
    VerifyCRCWriteReq(*request, data);
  }
  if (err == 0 && response.has_postopattr()) {
    inode.MergePostWriteAttrs(std::move(*response.mutable_postopattr()));
  }
  TRACE(Debug, " -- Exit DoWriteRPC -- %s", inode.Name());
  return err;
}

bool VerifyCRCWriteReq(const WriteFileRequest& request, std::span<const iovec> data) {
  IOVHandler bytes(data);
  size_t dataOffset = 0;
  uint64_t fidOffset = request.offset();
  bool allMatch = true;
  for (int i = 0; i < request.blockinfo_size(); ++i) {
    const WriteRequestBlockInfo& block = request.blockinfo(i);
    uint32_t crc = 0;
    for (size_t done = 0; done < block.length();) {
      const iovec piece = bytes.FirstPiece(dataOffset + done, block.length() - done);
      crc ^= XorCrc32::Compute(piece.iov_base, piece.iov_len, fidOffset + done);
      done += piece.iov_len;
    }
    if (crc != block.crc()) {
      TRACE(Err,
            "Write : CRC mismatch in req for fid %llu.%llu.%llu offset %llu count %llu for block "
            "%llu, expected %llu computed %llu",
            request.fid(), request.offset(), request.count(), i, block.crc(), crc);
      allMatch = false;
    }
    dataOffset += block.length();
    fidOffset += block.iscompressed() ? BlockSize : block.length();
  }
  return allMatch;
}

}  // namespace tovi::fs
