// Rows: the calls that write and read them.

#include <cerrno>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/io/pages.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/security/encryption.h"
#include "fs/security/random.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

// The data of a request, encrypted once for all its tries when the table asks for it.
class SealedData {
 public:
  explicit SealedData(std::span<const iovec> plain) : plain_(plain) {}

  // Returns 0, or the reason why the data cannot be sent so.
  [[nodiscard]] int Seal(const RpcBinding& server) {
    if (!key_.key().empty()) return 0;
    const size_t plainBytes = TotalLength(plain_);
    if (plainBytes > kMaxPlainBytes) return E2BIG;
    if (!server.GetSessionKey(&key_)) GenerateRandomKey(&key_);
    cipher_.TakeOrdinary(GetEncryptedSize(plainBytes));
    size_t sealed = 0;
    if (int err = Encrypt(key_, plain_, cipher_.Iov(), &sealed)) {
      TRACE(Err, "Encryption failed with return code %d", err);
      key_.Clear();
      return err;
    }
    encryptedLength_ = sealed;
    return 0;
  }

  const Key& key() const { return key_; }
  uint32_t encryptedLength() const { return encryptedLength_; }
  std::span<const iovec> Payload() const { return cipher_.Iov(); }

 private:
  const std::span<const iovec> plain_;
  Key key_;
  Pages cipher_;
  uint32_t encryptedLength_ = 0;
};

}  // namespace

int TableClient::DBPutRPC(Table& table, const FidMsg& tablet, PutRequest* request,
                          PutResponse* response, std::span<const iovec> data) {
  TRACE(Debug, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld", table.Name(),
        tablet, request->compressedrows_size());
  *request->mutable_tablet() = tablet;
  const bool encrypted = client_.DataSecurityOn() && table.inode().wireSecurityEnabled();
  if (!encrypted && TotalLength(data) > UINT32_MAX) return E2BIG;

  SealedData sealed(data);
  ServerCall call(client_, PutProc, tablet, Route::kMaster,
                  {.noServerTrace = NoServerTrace::kNone});
  while (call.NextTry()) {
    if (encrypted) {
      if (int err = sealed.Seal(call.Server())) return err;
      request->set_encryptedlength(sealed.encryptedLength());
      *request->mutable_putkey() = sealed.key();
    }
    call.Try(*request, response, {.data = encrypted ? sealed.Payload() : data});
  }
  if (call.FoundNoServer()) {
    TRACE(Err, "DBPutRPC failed on table %s, no server found for cid %llu", table.Name(),
          tablet.cid());
  }
  const int err = call.Result();
  TRACE(Debug, "-- Exit DBPutRPC -- table %s, error = %s(%lld), rows = %lld", table.Name(),
        STRERROR(err), err, request->compressedrows_size());
  return err;
}

}  // namespace tovi::fs
