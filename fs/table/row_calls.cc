// Rows: the calls that write and read them.

#include <cerrno>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/io/pages.h"
#include "fs/client/location/address.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/arena.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/security/encryption.h"
#include "fs/security/random.h"
#include "fs/table/call_shapes.h"
#include "fs/table/dbclient.h"
#include "fs/table/refusal.h"
#include "fs/table/scanner.h"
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
    TRACE(Debug,
          "DBPutRPC: Sending encrypted data of length %lld in %lld iovecs, with encrypted length "
          "%lld, using %lld iovecs, using a key of length %lld",
          plainBytes, plain_.size(), sealed, cipher_.Iov().size(), key_.key().size());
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

// The data that follow a get's or a scan's reply: as many bytes as its index announces, sealed
// under the reply's key if it has one.
struct ReplyData {
  // Takes the data where `reserve` says, and refuses any other amount than `announced` gives.
  template <typename Announced, typename Reserve>
  RpcIovSetupCallback Receiver(Announced announced, Reserve reserve) {
    return [this, announced, reserve](size_t dataLen) -> std::span<const iovec> {
      const std::optional<uint64_t> plain = announced();
      if (!plain || *plain == 0) return {};
      const uint64_t wire = sealed ? GetEncryptedSize(*plain) : *plain;
      if (wire != dataLen) return {};
      plainBytes = *plain;
      iov = {reserve(wire), wire};
      return {&iov, 1};
    };
  }

  // The plaintext, which is `plainBytes` long, or EPROTO. A failed decryption leaves its error in
  // `decryptError`; a successful one, the plaintext's length in `opened`.
  int Open(const Key* key, StringRef* data) {
    if (iov.iov_len == 0) return EPROTO;
    opened = iov.iov_len;
    if (key != nullptr) {
      // In place: the plaintext starts where the blob does.
      if ((decryptError = Decrypt(*key, {&iov, 1}, {&iov, 1}, &opened)) != 0) return EPROTO;
      decrypted = true;
      if (opened != plainBytes) return EPROTO;
    }
    data->SetData(iov.iov_base, plainBytes);
    return 0;
  }

  bool sealed = false;
  uint64_t plainBytes = 0;
  iovec iov{};
  int decryptError = 0;
  bool decrypted = false;
  size_t opened = 0;
};

// What a get's rows announce, summed so that no reply can overflow it, or nothing if some row
// reaches beyond the rest.
std::optional<uint64_t> AnnouncedCells(const GetResponse& response) {
  uint64_t total = 0;
  for (const GetResponse::Row& row : response.rows()) {
    if (row.row_status() != 0) continue;
    for (const FamilyValueIndex& family : row.values()) total += family.length();
  }
  for (const GetResponse::Row& row : response.rows()) {
    if (row.row_status() != 0) continue;
    uint64_t end = row.offset();
    for (const FamilyValueIndex& family : row.values()) end += family.length();
    if (end > total) return std::nullopt;
  }
  return total;
}

// The same for a scan, whose rows follow one another.
std::optional<uint64_t> AnnouncedRows(const ScanResponse& response) {
  uint64_t total = 0;
  for (const ScanRow& row : response.rows()) {
    total += row.keylength();
    for (const FamilyValueIndex& family : row.values()) total += family.length();
  }
  return total;
}

}  // namespace

namespace {

// A get or a scan: the reply's data land in `received` where `reserve` says, as much as `announced`
// finds in the reply, and come out in `data` checked and decrypted.
template <typename Request, typename Response, typename Announced, typename SealKey,
          typename Reserve>
int CallForRows(TovClient& client, Table& table, DBProg procedure, RuntimeFormat slowText,
                const FidMsg& tablet, const Request& request, Response* response,
                Announced announced, SealKey sealKey, Reserve reserve, ReplyData& received,
                StringRef* data) {
  ServerCall call(client, procedure, tablet, Route::kMasterOrCopy,
                  {.noServerTrace = NoServerTrace::kNone, .traceSlow = false});
  while (call.NextTry()) {
    received = {};
    call.Try(request, response,
             {.iovSetupCB = received.Receiver(
                  [&] {
                    received.sealed = sealKey(*response) != nullptr;
                    return announced(*response);
                  },
                  reserve)});
  }
  if (int err = call.Result()) return err;
  if (const std::optional<int64_t> millis = call.SlowMillis()) {
    TRACE(Err, slowText, table.Name(), TraceAddress(call.Server().GetPeer()), *millis);
  }
  const std::optional<uint64_t> bytes = announced(*response);
  if (!bytes) return EPROTO;
  return *bytes == 0 ? 0 : received.Open(sealKey(*response), data);
}

}  // namespace

int TableClient::DBGetRPC(Table& table, const FidMsg& tablet, GetRequest* request,
                          GetResponse* response, StringRef* data, Arena* allocator) {
  TRACE(Debug, "-- Enter DBGetRPC -- table %s", table.Name());
  *request->mutable_tablet() = tablet;
  AddCredentials(request->mutable_creds());
  ReplyData received;
  const int err = CallForRows(
      client_, table, GetProc,
      RuntimeFormat{"GetRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms"}, tablet,
      *request, response, AnnouncedCells,
      [](const GetResponse& reply) { return reply.has_getkey() ? &reply.getkey() : nullptr; },
      [allocator](size_t bytes) { return allocator->Allocate(bytes); }, received, data);
  if (err == -ENOENT) {
    TRACE(Err, "Get failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
          table.Name(), tablet.cid(), tablet);
  } else if (received.decryptError != 0) {
    TRACE(Err,
          "DBGetRPC: Decryption failed with error %lld; iovec length %lld, buffer length %lld, "
          "returned length %d",
          received.decryptError, received.iov.iov_len, received.plainBytes, received.opened);
  } else if (received.decrypted && received.opened != received.plainBytes) {
    TRACE(Err, "DBGetRPC: Decryption returned unexpected length; expected %d, received %d",
          received.plainBytes, received.opened);
  }
  TRACE(Debug, "-- Exit DBGetRPC -- table %s, error = %s(%lld)", table.Name(), STRERROR(err), err);
  return err;
}

int TableClient::DBScanRPC(Table& table, const FidMsg& tablet, ScanRequest* request,
                           ScanResponse* response, ScanBuffer* buffer, StringRef* data) {
  TRACE(Debug, "-- Enter DBScanRPC -- table %s", table.Name());
  *request->mutable_tablet() = tablet;
  *data = {};
  ReplyData received;
  const int err = CallForRows(
      client_, table, ScanProc,
      RuntimeFormat{"ScanRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms"}, tablet,
      *request, response, AnnouncedRows,
      [](const ScanResponse& reply) { return reply.has_scankey() ? &reply.scankey() : nullptr; },
      [buffer](size_t bytes) { return buffer->Reserve(bytes).data(); }, received, data);
  if (err == -ENOENT) {
    TRACE(Err, "Scan failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
          table.Name(), tablet.cid(), tablet);
  } else if (received.decryptError != 0) {
    TRACE(Err,
          "DBScanRPC: Decryption failed with error %lld; iovec length %lld, buffer length %lld, "
          "returned length %d for fid %llu.%llu.%llu",
          received.decryptError, received.iov.iov_len, received.plainBytes, received.opened,
          tablet);
  } else if (received.decrypted && received.opened != received.plainBytes) {
    TRACE(Err,
          "DBScanRPC: Decryption returned unexpected length; expected %d, received %d for fid "
          "%llu.%llu.%llu",
          received.plainBytes, received.opened, tablet);
  }
  TRACE(Debug, "-- Exit DBScanRPC -- table %s, error = %s(%lld)", table.Name(), STRERROR(err), err);
  return err;
}

namespace {

// The single-row calls, which the caller repeats after ESTALE or ERANGE with a fresh tablet.
template <typename Request, typename Response>
int SendRowCall(TovClient& client, Table& table, DBProg procedure, const FidMsg& tablet,
                Request* request, Response* response, const char* failureText) {
  *request->mutable_tablet() = tablet;
  request->clear_creds();
  AddCredentials(request->mutable_creds());

  const int err = SendToTablet(client, procedure, tablet, *request, response);
  if (err != 0 && err != ESTALE && err != ERANGE) {
    const std::string description =
        DescribeRefusal(table, err, response->has_accessresp() ? &response->accessresp() : nullptr);
    TRACE_AS(kTraceSource, TraceLevel::Err, RuntimeFormat{failureText}, table.Name(), description,
             tablet);
  }
  return err;
}

}  // namespace

int TableClient::DBIncrementRPC(Table& table, const FidMsg& tablet, IncrementRequest* request,
                                IncrementResponse* response) {
  TRACE(Debug, "-- Enter DBIncrementRPC -- table %s", table.Name());
  const int err =
      SendRowCall(client_, table, IncrementProc, tablet, request, response,
                  "DBIncrementRPC failed for table %s, error = %s, pfid %llu.%llu.%llu");
  TRACE(Debug, "-- Exit DBIncrementRPC -- table %s, error = %s(%lld)", table.Name(), STRERROR(err),
        err);
  return err;
}

int TableClient::DBAppendRPC(Table& table, const FidMsg& tablet, AppendRequest* request,
                             AppendResponse* response) {
  TRACE(Debug, "-- Enter DBAppendRPC -- table %s", table.Name());
  const int err = SendRowCall(client_, table, AppendProc, tablet, request, response,
                              "DBAppendRPC failed for table %s, error = %s, pfid %llu.%llu.%llu");
  TRACE(Debug, "-- Exit DBAppendRPC -- table %s, error = %s(%lld)", table.Name(), STRERROR(err),
        err);
  return err;
}

int TableClient::DBCheckAndPutRPC(Table& table, const FidMsg& tablet, CheckAndPutRequest* request,
                                  CheckAndPutResponse* response) {
  TRACE(Debug, "-- Enter DBCheckAndPutRPC -- table %s", table.Name());
  const int err =
      SendRowCall(client_, table, CheckAndPutProc, tablet, request, response,
                  "DBCheckAndPutRPC failed for table %s, error: %s, pfid %llu.%llu.%llu");
  TRACE(Debug, "-- Exit DBCheckAndPutRPC -- table %s, error = %s(%lld)", table.Name(),
        STRERROR(err), err);
  return err;
}

int TableClient::DBPutRPC(Table& table, const FidMsg& tablet, PutRequest* request,
                          PutResponse* response, std::span<const iovec> data) {
  TRACE(Debug, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld", table.Name(),
        tablet, request->compressedrows_size());
  *request->mutable_tablet() = tablet;
  const bool encrypted = client_.DataSecurityOn() && table.inode().wireSecurityEnabled();
  if (!encrypted && TotalLength(data) > UINT32_MAX) return E2BIG;

  SealedData sealed(data);
  ServerCall call(client_, PutProc, tablet, Route::kMaster,
                  {.noServerTrace = NoServerTrace::kNone, .traceSlow = false});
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
  if (const std::optional<int64_t> millis = call.SlowMillis(); millis && err == 0) {
    TRACE(Err, "PutRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms", table.Name(),
          TraceAddress(call.Server().GetPeer()), *millis);
  }
  TRACE(Debug, "-- Exit DBPutRPC -- table %s, error = %s(%lld), rows = %lld", table.Name(),
        STRERROR(err), err, request->compressedrows_size());
  return err;
}

}  // namespace tovi::fs
