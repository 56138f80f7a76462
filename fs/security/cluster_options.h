#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace tovi::fs {

// The security options of each cluster, from the clusters file or from Java: "secure",
// "dudaHttpsPort", "kerberosEnable", "disableReplayDetection" and "dudaPrincipal". Option names
// ignore case, cluster names do not. The first value set for a cluster stays.
//
// Thread-safe. The process's table belongs to Security.
class ToviClusterOptions {
 public:
  static constexpr int MAX_PORT_NO = 65535;

  // Until the options have been read, these print an error and answer false or -1.
  bool IsSecurityEnabled(const std::string& clusterName) const;
  bool IsUseKerberoseEnabled(const std::string& clusterName) const;
  bool IsReplayDetectionDisabled(const std::string& clusterName) const;
  int GetDudaHttpsPort(const std::string& clusterName) const;

  // The text as it was set, or the default. EINVAL for an unknown option, and until the options
  // have been read.
  [[nodiscard]] int GetClusterOption(const std::string& clusterName, const std::string& key,
                                     std::string* value) const;
  [[nodiscard]] int GetDudaPrincipal(const std::string& clusterName, std::string* value) const;

  // EINVAL for an unknown option, an invalid value, or another value than the one already set.
  // Marks the options as read either way.
  [[nodiscard]] int SetClusterOption(const std::string& clusterName, const std::string& key,
                                     const std::string& value);

  bool IsParsingDone() const { return isParsingDone_; }
  void SetParsingDone() { isParsingDone_ = true; }

 private:
  enum ClusterConfKeyType {
    SecurityKey,
    DudaHttpsPortKey,
    UseKerberoseKey,
    DisableReplayDetectionKey,
    DudaPrincipalKey,
    OpMaxKeyType,
  };

  const std::string* GetRecord(const std::string& clusterName, int key) const;
  int GetIntValue(const std::string& clusterName, int key) const;

  mutable std::mutex mutex_;
  // For each option, its values by cluster name.
  std::array<std::map<std::string, std::string>, OpMaxKeyType> values_;
  std::atomic<bool> isParsingDone_{false};
};

// Sets a "key=value" field of the clusters file in the process's table. EINVAL without an "=".
[[nodiscard]] int ParseClusterOptions(const std::string& clusterName, const std::string& option);

// Marks the process's table as read.
void SetClusterConfParsingDone();

}  // namespace tovi::fs
