#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/client/client_extension.h"
#include "fs/client/identity/impersonation.h"

namespace tovi::fs {

class CidCache;
class FidMsg;
class PeriodicTask;
struct TovClntFileAttr;

struct ClientOptions {
  // May be empty; the client is then unsecured.
  std::string clusterName = {};
  // The cluster's DUDAs, as packed addresses (see location/address.h).
  std::vector<uint64_t> dudaIps = {};

  // A non-zero `rootCid` or `fsIpAddr` binds the client to that one file server, without a DUDA.
  uint32_t rootCid = 0;
  uint32_t fsIpAddr = 0;
  uint16_t fsPort = 0;
  std::string fsHostname = {};

  // Of the URI that the caller opened. The client only keeps it.
  std::optional<std::string> authority = {};
  // Cache neither paths nor volume names.
  bool dontCache = false;
};

// The client of one cluster: the owner of its caches, and the name under which every operation on
// its files goes. The operations are defined in files by concern, named in the headings below.
//
// Thread-safe. Operations block the calling thread and act for its identity (see
// identity/credentials.h). They return 0 or an errno-style code, which is -ENOENT when no server is
// known for a container.
class TovClient {
 public:
  // Needs at least the first stage of start-up. Returns null on failure; `retErr` gets 0 or the
  // error. The client made last decides the process's identity.
  static std::unique_ptr<TovClient> GetClient(const ClientOptions& options, int* retErr = nullptr);
  // Destroys a client that was released to serve as a handle. Null is ignored.
  static void PutClient(TovClient* client);

  TovClient(const TovClient&) = delete;
  TovClient& operator=(const TovClient&) = delete;
  // Every file and table must have been closed.
  ~TovClient();

  const std::string& ClusterName() const { return clusterName_; }
  // "/tovi/NAME/", or empty for a client without a cluster name.
  const std::string& ClusterPathSlash() const { return clusterPathSlash_; }
  const std::optional<std::string>& Authority() const { return authority_; }
  bool SecurityEnabled() const { return securityEnabled_; }
  // The data of files and tables that ask for wire security is encrypted.
  bool DataSecurityOn() const { return securityEnabled_; }

  Impersonation& impersonation() { return impersonation_; }
  CidCache& cidCache() { return *cidCache_; }

  // Attributes: attributes.cc.

  // `username` is whom to ask as, if not the calling thread's user.
  [[nodiscard]] int GetAttr(const FidMsg& fid, TovClntFileAttr* fattr,
                            const char* username = nullptr);
  // Changes what the mask of `fattr` selects.
  [[nodiscard]] int SetAttr(const FidMsg& fid, const TovClntFileAttr& fattr);

  // Older servers: server_call.cc, which falls back to the procedures that they know.

  // Whether reads and writes use the procedures that allow every codec.
  bool UseMCProc() const { return useMCProc_.load(std::memory_order_relaxed); }
  // Called before each read and write, so that those procedures get another chance now and then.
  void CheckIfNewRpcsEnabled();

  // The table layer: client.cc.

  // The client's extension, made as T(*this) at the first call. All callers name the same T.
  template <typename T>
  T& Extension() {
    std::call_once(extensionMade_, [this] { extension_ = std::make_unique<T>(*this); });
    return static_cast<T&>(*extension_);
  }
  // From now on a thread calls the extension, which must exist, every
  // PUT_BUFFER_PERIODIC_FLUSH_INTERVAL seconds. Does nothing if that thread runs already, or for a
  // client bound to one file server.
  void StartPeriodicFlusher();

 private:
  friend class ServerCall;

  explicit TovClient(const ClientOptions& options);

  [[nodiscard]] int Init(const ClientOptions& options);
  [[nodiscard]] int PopulateServerTicketAndKey(const std::vector<uint64_t>& dudaIps);

  const std::string clusterName_;
  const std::string clusterPathSlash_;
  const std::optional<std::string> authority_;
  // Empty for a client bound to one file server.
  const std::string rootVolumeName_;
  // The root container is looked up at every use.
  const bool dontCache_;
  const bool securityEnabled_;
  Impersonation impersonation_;

  // The root volume's root container, and when it was looked up (see NowSeconds).
  std::atomic<uint32_t> rootCid_{0};
  std::atomic<int64_t> rootCidLastRefreshed_{0};

  std::atomic<bool> useMCProc_{true};
  std::atomic<bool> useSUProc_{true};
  std::atomic<int> numOldRWProc_{0};

  // From here on, each member may use those before it, and is destroyed before them.
  const std::unique_ptr<CidCache> cidCache_;

  std::once_flag extensionMade_;
  std::unique_ptr<ClientExtension> extension_;
  const std::unique_ptr<PeriodicTask> periodicFlusher_;
};

}  // namespace tovi::fs
