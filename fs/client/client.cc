// A client's birth and end.

#include "fs/client/client.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/fidmap.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/location/address.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/periodic_task.h"
#include "fs/client/process/settings.h"
#include "fs/client/strerror.h"
#include "fs/common/check.h"
#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/key_retrieval.h"
#include "fs/security/security.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

const char* DisplayName(const std::string& clusterName) {
  return clusterName.empty() ? "(no-name)" : clusterName.c_str();
}

bool IsDirect(const ClientOptions& options) {
  return options.rootCid != 0 || options.fsIpAddr != 0;
}

bool IsSecure(const std::string& clusterName) {
  return !clusterName.empty() &&
         Security::GetSecurityInstance().ClusterOptions().IsSecurityEnabled(clusterName);
}

// Replaces what the cluster's ticket has to say; nothing, if there is no ticket. Returns 0,
// kErrInvalidTicket for a ticket that does not say whose it is, which must not be used: its
// requests would go out as uid 0, or EINVAL when no ticket can be read for want of a file key.
int TakeTicketIdentity(const std::string& clusterName, Identity* identity) {
  TRACE(Debug, "Getting ticket and key");
  TicketAndKey ticket;
  Security& security = Security::GetSecurityInstance();
  if (const int err = security.GetTicketAndKeyForCluster(ServerKey, clusterName, &ticket)) {
    // Not "no ticket": the ticket may well be there, and no request could be made without it.
    if (err == EINVAL) {
      TRACE(Err,
            "Cannot read the ticket for cluster %s in %s: TOVI_FILE_KEY must be 64 "
            "hexadecimal digits",
            DisplayName(clusterName), security.TicketSource());
      return EINVAL;
    }
    TRACE(Err, "Failed to get ticket Info %s(%lld)", STRERROR(err), err);
    TRACE(Err, "No ticket for cluster %s in %s", DisplayName(clusterName), security.TicketSource());
    return 0;
  }

  const CredentialsMsg& user = ticket.usercreds();
  if (!user.has_uid()) {
    TRACE(Err, "The ticket for cluster %s does not have a uid. Invalid ticket",
          DisplayName(clusterName));
    return kErrInvalidTicket;
  }
  if (user.gids().empty()) {
    TRACE(Err, "Failed to get groups Info Info %s(%lld)", STRERROR(errno), errno);
  } else {
    identity->gid = user.gids(0);
    identity->groups.assign(user.gids().begin(), user.gids().end());
  }
  identity->uid = user.uid();
  TRACE(Debug, "Default uid set to secure uid = %llu", identity->uid);
  return 0;
}

// In one step, so that the threads of other clients never see a mixture. On an error the process
// keeps the identity that it had.
int ChooseProcessIdentity(const std::string& clusterName, bool secure) {
  Identity identity = SystemIdentity().value_or(ProcessIdentity());
  if (secure) {
    if (const int err = TakeTicketIdentity(clusterName, &identity)) return err;
  } else {
    TRACE(Debug, "Security not enabled");
  }
  // Shared memory belongs to the real user.
  if (identity.uid != getuid()) configuredLocalIO = false;
  SetProcessIdentity(identity);
  return 0;
}

// The first request goes to a DUDA, and any other server closes the connection on it. So does a
// secure cluster's DUDA on a request that is not secure, as every request of a client that does
// not know the cluster to be secure is.
void TraceNoDuda(const char* name, const std::vector<uint64_t>& dudaIps, bool secure) {
  TRACE_AT(
      TraceLevel::Err,
      RuntimeFormat{secure ? "A DUDA of cluster %s closed the connection at the first request, "
                             "as a server that is no DUDA does: is %lld.%lld.%lld.%lld:%lld "
                             "(the first of %lld) the address of a DUDA, and not of a file "
                             "server?"
                           : "A DUDA of cluster %s closed the connection at the first request, "
                             "as a server that is no DUDA does: is %lld.%lld.%lld.%lld:%lld "
                             "(the first of %lld) the address of a DUDA, and not of a file "
                             "server? Or is the cluster secure, and not known to be: is "
                             "there no line for it in the clusters file, or one without "
                             "secure=true?"},
      name, TraceAddress(dudaIps.front()), dudaIps.size());
}

}  // namespace

std::unique_ptr<TovClient> TovClient::GetClient(const ClientOptions& options, int* retErr) {
  const char* name = DisplayName(options.clusterName);
  std::unique_ptr<TovClient> client(new (std::nothrow) TovClient(options));
  int err = ENOMEM;
  if (!client) {
    TRACE(Err, "Failed to allocate client for cluster %s", name);
  } else if ((err = client->Init(options)) != 0) {
    TRACE(Err, "Failed to initialize client for cluster %s, error %s(%lld)", name, STRERROR(err),
          err);
    if (err == ECONNRESET && !IsDirect(options) && !options.dudaIps.empty()) {
      TraceNoDuda(name, options.dudaIps, client->SecurityEnabled());
    }
    client.reset();
  }
  if (retErr != nullptr) *retErr = err;
  return client;
}

void TovClient::PutClient(TovClient* client) { std::unique_ptr<TovClient>{client}.reset(); }

TovClient::TovClient(const ClientOptions& options)
    : clusterName_(options.clusterName),
      clusterPathSlash_(clusterName_.empty() ? "" : "/tovi/" + clusterName_ + "/"),
      authority_(options.authority),
      rootVolumeName_(IsDirect(options) ? "" : ToviClusterDefaults().clusterrootname()),
      dontCache_(options.dontCache && !IsDirect(options)),
      securityEnabled_(IsSecure(clusterName_)),
      impersonation_(securityEnabled_),
      cidCache_(std::make_unique<CidCache>(clusterName_, options.dontCache)),
      itab_(std::make_unique<InodeTab>(*this)),
      fidmap_(std::make_unique<Fidmap>()),
      fidCache_(std::make_unique<FidCache>(*itab_, options.dontCache)),
      periodicFlusher_(std::make_unique<PeriodicTask>()) {
  identityError_ = ChooseProcessIdentity(clusterName_, securityEnabled_);
}

// A buffer in flight would outlive the caches that it uses.
TovClient::~TovClient() { itab_->FlushOpenFiles(); }

int TovClient::Init(const ClientOptions& options) {
  if (identityError_ != 0) return identityError_;
  const char* name = DisplayName(clusterName_);
  const auto firstDuda = TraceAddress(options.dudaIps.empty() ? 0 : options.dudaIps.front());
  TRACE(Debug, "Init: cluster %s pid %lld, DUDA %lld.%lld.%lld.%lld:%lld, numDudas %lld", name,
        getpid(), firstDuda, options.dudaIps.size());

  uint32_t rootCid = options.rootCid;
  if (IsDirect(options)) {
    // Nobody could be asked for a location again.
    SetExpireCidCacheInSecs(0);
    cidCache_->Init(rootCid, options.fsIpAddr, options.fsPort, options.fsHostname);
  } else if (const int err = cidCache_->Init(rootVolumeName_, options.dudaIps, &rootCid)) {
    TRACE(Debug,
          "Init: Failed to initialize cidCache for cluster %s, DUDA %lld.%lld.%lld.%lld:%lld, "
          "error %lld",
          name, firstDuda, err);
    return err;
  } else if (const int keyErr = PopulateServerTicketAndKey(options.dudaIps)) {
    return keyErr;
  }

  rootCid_ = rootCid;
  rootCidLastRefreshed_ = NowSeconds();
  TRACE(Debug, "Init: cluster %s, DUDA %lld.%lld.%lld.%lld:%lld", name, firstDuda);
  return 0;
}

int TovClient::PopulateServerTicketAndKey(const std::vector<uint64_t>& dudaIps) {
  TRACE(Info, "Populating Server Ticket And Key");
  if (securityEnabled_) {
    const std::vector<RpcBinding*> dudas = cidCache_->BindingsTo(dudaIps);
    if (const int err = SecurityHelper::PopulateToviServerKeyAwait(dudas, clusterName_)) {
      TRACE(Err, "Error %d returned during population of server ticket and key.", err);
      return err;
    }
  }
  TRACE(Info, "Populated the server key and ticket successfully");
  return 0;
}

void TovClient::StartPeriodicFlusher() {
  if (rootVolumeName_.empty() || periodicFlusher_->Started()) return;
  TOVI_CHECK(extension_ != nullptr);

  const std::chrono::seconds interval(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL);
  const int err = periodicFlusher_->Start(
      "tovi-put-flush", interval, [this] { extension_->FlushAgedBuffers(); },
      [] { TRACE(Debug, "PeriodicFlusher terminating"); });
  if (err == 0) {
    TRACE(Debug, "StartPeriodicFlusher: Flusher started");
  } else if (err != EALREADY) {
    TRACE(Err, "StartPeriodicFlusher: Flusher start failed %s (%d)", STRERROR(err), err);
  }
}

}  // namespace tovi::fs
