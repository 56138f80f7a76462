#pragma once

#include <span>
#include <string>

#include "fs/rpc/dispatch.h"
#include "fs/security/key_files.h"

namespace tovi::fs {

class RpcBinding;

// Gets the tickets with which a service talks to a secure cluster's servers, and puts them into
// Security's stores. A DUDA hands them to those who hold a DudaKey ticket for its cluster.
//
// The DUDAs are asked in order, each once; one that is becoming master is asked every three
// seconds until it knows. The outcome is 0, also when the cluster is not secure or the ticket is
// held already, or:
//
//   ENOENT    there is no DudaKey ticket
//   EROFS     no DUDA answered as the master
//   EPERM     the ticket's user may not have it
//   EINVAL    the answer holds no usable key or ticket
//   ENOTCONN  the RPC runtime has not been started
//   any other status of the DUDA, or the error of the server ticket file
//
// Thread-safe.
class SecurityHelper {
 public:
  // Loads the server ticket file, fetches the cluster's server key and blacklist, and mints the
  // ServerKey ticket. The key itself is kept only for the default cluster. Not for the RPC thread.
  [[nodiscard]] static int PopulateToviServerKeyAwait(std::span<RpcBinding* const> dudas,
                                                      const std::string& clusterName);

  // For threads that run a dispatch queue: `cb(arg, outcome)` runs on the caller's queue, or at
  // once when no DUDA is asked.
  static void PopulateToviServerKey(std::span<RpcBinding* const> dudas,
                                    const std::string& clusterName, CallbackFunc* cb, void* arg);
  // Asks the DUDAs of one cluster for a ready-made ticket to another.
  static void PopulateToviServerTicket(std::span<RpcBinding* const> dudas,
                                       const std::string& curClusterName,
                                       const std::string& targetClusterName, ServerKeyType keyType,
                                       CallbackFunc* cb, void* arg);

  // 0 when the ticket is held, else the lookup's error.
  [[nodiscard]] static int CheckTicketPresence(const std::string& clusterName,
                                               ServerKeyType keyType);

  // Both read the server ticket file. The second takes only the tickets of new clusters.
  [[nodiscard]] static int LoadToviServerTicketEntries();
  [[nodiscard]] static int AddNewToviServerTicketEntries();

  // Mints the default cluster's TovfsUtilKey ticket, which needs no DUDA: its server key is the
  // user key of the DudaKey ticket in the file. Returns 0 or -1.
  [[nodiscard]] static int PopulateTovfsUtilsTicket(
      const std::string& serverTicketFile = GetServerTicketFileLocation());
};

}  // namespace tovi::fs
