#include "fs/rpc/key_retrieval.h"

#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "fs/common/errors.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/blacklist.h"
#include "fs/rpc/server_key_retriever.h"
#include "fs/security/clusterconf.h"
#include "fs/security/security.h"
#include "fs/security/security_log.h"

namespace tovi::fs {
namespace {

using enum SecurityLevel;
using Completion = ServerKeyRetriever::Completion;

Security& TheSecurity() { return Security::GetSecurityInstance(); }

class KeyRetriever final : public ServerKeyRetriever {
 public:
  KeyRetriever(const CredentialsMsg& creds, const std::string& clusterName)
      : ServerKeyRetriever("GetServerKeyRequest", duda::GetServerKeyProc, creds.uid(), &request_,
                           &reply_),
        clusterName_(clusterName),
        // Found out now, because it may look host names up and the RPC thread must not wait.
        isDefaultCluster_(ClusterConfParser().GetDefaultClusterName() == clusterName) {
    *request_.mutable_creds() = creds;
    request_.set_sendblacklistinfo(true);
  }

 private:
  int Status() const override { return reply_.status(); }

  int Install() override {
    SecurityLog(Debug, "Received the server key from duda.\n");
    SecurityLog(Debug, "Generating the server ticket and key using server key received.\n");
    TicketAndKey ticket;
    const Key& key = reply_.serverkey();
    const TicketTerms terms = TermsFor(request_.creds());
    if (int err = GenerateTicketAndKeyUsingServerKey(ServerKey, key, terms, &ticket)) return err;

    // Before the key, which would open the tickets of those users.
    UpdateBlacklistInfo();
    SecurityLog(Debug, "Setting the server key and ticket in the ticket and keystore.\n");
    if (isDefaultCluster_) {
      if (int err = TheSecurity().SetKey(ServerKey, key)) return err;
    }
    return TheSecurity().SetTicketAndKey(ServerKey, clusterName_, ticket);
  }

  void UpdateBlacklistInfo() const {
    std::vector<BlacklistedAeEntry> users;
    for (const auto& user : reply_.blacklistedaes()) {
      users.push_back({user.id(), user.blacklisttime()});
    }
    if (!users.empty()) BlacklistUsersAndCloseConnections(users, /*reinitBlacklist=*/false);
  }

  const std::string clusterName_;
  const bool isDefaultCluster_;
  duda::GetServerKeyRequest request_;
  duda::GetServerKeyResponse reply_;
};

class TicketRetriever final : public ServerKeyRetriever {
 public:
  TicketRetriever(const CredentialsMsg& creds, const std::string& clusterName,
                  ServerKeyType keyType)
      : ServerKeyRetriever("GetServerTicketRequest", duda::GetServerTicketProc, creds.uid(),
                           &request_, &reply_) {
    *request_.mutable_creds() = creds;
    request_.set_keytype(keyType);
    request_.set_clustername(clusterName);
  }

 private:
  int Status() const override { return reply_.status(); }

  int Install() override {
    SecurityLog(Debug, "Received the server ticket from duda.\n");
    const TicketAndKey& ticket = reply_.serverticket();
    // Servers could not tell which of their keys opens a ticket without a readable descriptor.
    ServerKeyType sealedWith;
    if (GetTicketKeyType(AsBytes(ticket.encryptedticket()), &sealedWith) != 0 ||
        !IsKeyType(sealedWith) || ticket.userkey().key().size() != kKeyBytes) {
      return EINVAL;
    }
    return TheSecurity().SetTicketAndKey(request_.keytype(), request_.clustername(), ticket);
  }

  duda::GetServerTicketRequest request_;
  duda::GetServerTicketResponse reply_;
};

bool IsSecure(const std::string& clusterName) {
  return TheSecurity().ClusterOptions().IsSecurityEnabled(clusterName);
}

bool IsHeld(const std::string& clusterName, ServerKeyType keyType) {
  if (SecurityHelper::CheckTicketPresence(clusterName, keyType) != 0) return false;
  SecurityLog(Info, "Server Ticket already present.\n");
  return true;
}

// Leaves `retriever` empty when there is nothing to fetch.
int PrepareKeyRetrieval(const std::string& clusterName,
                        std::unique_ptr<ServerKeyRetriever>* retriever) {
  SecurityLog(Debug, "Call to populate the server key for cluster %s.\n", clusterName.c_str());
  if (!IsSecure(clusterName) || IsHeld(clusterName, ServerKey)) return 0;

  if (int err = SecurityHelper::LoadToviServerTicketEntries()) return err;
  TicketAndKey ticket;
  if (int err = TheSecurity().GetTicketAndKeyForCluster(DudaKey, clusterName, &ticket)) return err;
  *retriever = std::make_unique<KeyRetriever>(ticket.usercreds(), clusterName);
  return 0;
}

Completion OnCallersQueue(CallbackFunc* cb, void* arg) {
  return {cb, arg, GlobalDispatch::GetMyQid()};
}

int InstallUtilsTicket(const std::string& clusterName, const TicketAndKey& dudaTicket) {
  TicketAndKey ticket;
  if (int err = GenerateTicketAndKeyUsingServerKey(TovfsUtilKey, dudaTicket.userkey(),
                                                   TermsFor(dudaTicket.usercreds()), &ticket)) {
    return err;
  }
  if (int err = TheSecurity().SetKey(TovfsUtilKey, dudaTicket.userkey())) return err;
  return TheSecurity().SetTicketAndKey(TovfsUtilKey, clusterName, ticket);
}

}  // namespace

int SecurityHelper::PopulateToviServerKeyAwait(std::span<RpcBinding* const> dudas,
                                               const std::string& clusterName) {
  std::unique_ptr<ServerKeyRetriever> retriever;
  const int err = PrepareKeyRetrieval(clusterName, &retriever);
  if (retriever == nullptr) return err;

  std::promise<int> outcome;
  std::future<int> awaited = outcome.get_future();
  const auto wake = [](void* arg, int status) {
    SecurityLog(Debug, "Waking up the sync populate server key call\n");
    // Moved here first, since the waiter's own may be gone the moment that it is set.
    std::promise<int>(std::move(*static_cast<std::promise<int>*>(arg))).set_value(status);
  };
  SecurityLog(Debug, "Dispatching the sync call to populate the server key to RpC CPU\n");
  ServerKeyRetriever::Start(std::move(retriever), dudas,
                            {wake, &outcome, GlobalDispatch::CpuQ_Rpc});
  return awaited.get();
}

void SecurityHelper::PopulateToviServerKey(std::span<RpcBinding* const> dudas,
                                           const std::string& clusterName, CallbackFunc* cb,
                                           void* arg) {
  std::unique_ptr<ServerKeyRetriever> retriever;
  const int err = PrepareKeyRetrieval(clusterName, &retriever);
  if (retriever == nullptr) return cb(arg, err);

  SecurityLog(Debug, "Dispatching the async call to populate server key to RPC CPU\n");
  ServerKeyRetriever::Start(std::move(retriever), dudas, OnCallersQueue(cb, arg));
}

void SecurityHelper::PopulateToviServerTicket(std::span<RpcBinding* const> dudas,
                                              const std::string& curClusterName,
                                              const std::string& targetClusterName,
                                              ServerKeyType keyType, CallbackFunc* cb, void* arg) {
  SecurityLog(Debug, "Call to populate the ticket for cluster %s.\n", targetClusterName.c_str());
  if (!IsSecure(curClusterName) || IsHeld(targetClusterName, keyType)) return cb(arg, 0);
  if (!IsKeyType(keyType)) return cb(arg, EINVAL);

  TicketAndKey ticket;
  if (int err = TheSecurity().GetTicketAndKeyForCluster(DudaKey, curClusterName, &ticket)) {
    return cb(arg, err);
  }
  SecurityLog(Debug, "Dispatching the async call to populate ticket to RPC CPU\n");
  ServerKeyRetriever::Start(
      std::make_unique<TicketRetriever>(ticket.usercreds(), targetClusterName, keyType), dudas,
      OnCallersQueue(cb, arg));
}

int SecurityHelper::CheckTicketPresence(const std::string& clusterName, ServerKeyType keyType) {
  SecurityLog(Debug, "Checking the presence of server ticket for cluster %s.\n",
              clusterName.c_str());
  TicketAndKey ticket;
  return TheSecurity().GetTicketAndKeyForCluster(keyType, clusterName, &ticket);
}

int SecurityHelper::LoadToviServerTicketEntries() {
  return TheSecurity().SetTicketAndKeyFile(GetServerTicketFileLocation());
}

int SecurityHelper::AddNewToviServerTicketEntries() {
  return TheSecurity().AddNewToviServerTicketEntries(GetServerTicketFileLocation());
}

int SecurityHelper::PopulateTovfsUtilsTicket(const std::string& serverTicketFile) {
  if (int err = TheSecurity().SetTicketAndKeyFile(serverTicketFile)) {
    SecurityLog(Error, "Failed to set the server ticket file %s, err (%d) %s\n",
                serverTicketFile.c_str(), err, ErrorText(err).c_str());
    return -1;
  }

  const std::string clusterName = ClusterConfParser().GetDefaultClusterName().value_or("");
  TicketAndKey dudaTicket;
  if (int err = TheSecurity().GetTicketAndKeyForCluster(DudaKey, clusterName, &dudaTicket)) {
    SecurityLog(Error, "Could not find ticketandkey entry err (%d) %s\n", err,
                ErrorText(err).c_str());
    return -1;
  }
  return InstallUtilsTicket(clusterName, dudaTicket) == 0 ? 0 : -1;
}

}  // namespace tovi::fs
