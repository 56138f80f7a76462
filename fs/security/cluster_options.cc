#include "fs/security/cluster_options.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "fs/security/security.h"
#include "fs/security/security_log.h"

namespace tovi::fs {
namespace {

using enum SecurityLevel;

enum class ValueType { Bool, Port, Text };

struct ClusterConfEntryType {
  ValueType type;
  const char* name;
  const char* defaultValue;
};

// In the order of ClusterConfKeyType.
constexpr ClusterConfEntryType ClusterOptionTable[] = {
    {ValueType::Bool, "secure", "false"},
    {ValueType::Port, "dudaHttpsPort", "7443"},
    {ValueType::Bool, "kerberosEnable", "false"},
    {ValueType::Bool, "disableReplayDetection", "false"},
    {ValueType::Text, "dudaPrincipal", ""},
};

constexpr int kInvalid = -1;

bool SameIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

std::optional<int> FindKey(const std::string& name) {
  for (int key = 0; key < std::ssize(ClusterOptionTable); ++key) {
    if (SameIgnoringCase(ClusterOptionTable[key].name, name.c_str())) return key;
  }
  return std::nullopt;
}

int ConvertValueToInt(int key, const char* value) {
  switch (ClusterOptionTable[key].type) {
    case ValueType::Bool:
      return SameIgnoringCase(value, "true") ? 1 : SameIgnoringCase(value, "false") ? 0 : kInvalid;
    case ValueType::Port: {
      const long port = std::strtol(value, nullptr, 10);
      return port >= 0 && port <= ToviClusterOptions::MAX_PORT_NO ? static_cast<int>(port)
                                                                  : kInvalid;
    }
    case ValueType::Text:
      break;
  }
  return kInvalid;
}

bool IsValidValue(int key, const char* value) {
  return ClusterOptionTable[key].type == ValueType::Text || ConvertValueToInt(key, value) >= 0;
}

int RefuseOption(const std::string& clusterName, const std::string& key, const std::string& value) {
  SecurityLog(Error, "Invalid Option %s=%s for cluster: %s\n", key.c_str(), value.c_str(),
              clusterName.c_str());
  return EINVAL;
}

}  // namespace

bool ToviClusterOptions::IsSecurityEnabled(const std::string& clusterName) const {
  return GetIntValue(clusterName, SecurityKey) == 1;
}

bool ToviClusterOptions::IsUseKerberoseEnabled(const std::string& clusterName) const {
  return GetIntValue(clusterName, UseKerberoseKey) == 1;
}

bool ToviClusterOptions::IsReplayDetectionDisabled(const std::string& clusterName) const {
  return GetIntValue(clusterName, DisableReplayDetectionKey) == 1;
}

int ToviClusterOptions::GetDudaHttpsPort(const std::string& clusterName) const {
  return GetIntValue(clusterName, DudaHttpsPortKey);
}

int ToviClusterOptions::GetClusterOption(const std::string& clusterName, const std::string& key,
                                         std::string* value) const {
  if (!isParsingDone_) {
    SecurityLog(Error, "Error: GetClusterOption called without parsing Conf file\n");
    return EINVAL;
  }
  SecurityLog(Debug, "Inside GetClusterOption, cluster:%s, key:%s\n", clusterName.c_str(),
              key.c_str());
  const std::optional<int> index = FindKey(key);
  if (!index) {
    SecurityLog(Error, "Invalid Key, cluster:%s, key:%s\n", clusterName.c_str(), key.c_str());
    return EINVAL;
  }

  std::lock_guard lock(mutex_);
  if (const std::string* record = GetRecord(clusterName, *index)) {
    *value = *record;
  } else {
    SecurityLog(Debug, "GetClusterOption: No value set, returning defaultValue\n\n");
    *value = ClusterOptionTable[*index].defaultValue;
  }
  SecurityLog(Debug, "GetClusterOption: Success, value=%s\n\n", value->c_str());
  return 0;
}

int ToviClusterOptions::GetDudaPrincipal(const std::string& clusterName, std::string* value) const {
  return GetClusterOption(clusterName, ClusterOptionTable[DudaPrincipalKey].name, value);
}

int ToviClusterOptions::SetClusterOption(const std::string& clusterName, const std::string& key,
                                         const std::string& value) {
  SetParsingDone();
  SecurityLog(Debug, "Inside SetClusterOption, key:%s value:%s cluster:%s\n", key.c_str(),
              value.c_str(), clusterName.c_str());
  const std::optional<int> index = FindKey(key);
  if (!index) return RefuseOption(clusterName, key, value);

  std::lock_guard lock(mutex_);
  if (const std::string* record = GetRecord(clusterName, *index)) {
    if (SameIgnoringCase(record->c_str(), value.c_str())) {
      SecurityLog(Info, "Success: record found, the value already set is the same\n");
      return 0;
    }
    SecurityLog(Error,
                "Invalid Option, record already found, cannot override %s=%s for cluster: %s\n",
                key.c_str(), value.c_str(), clusterName.c_str());
    return EINVAL;
  }
  if (!IsValidValue(*index, value.c_str())) return RefuseOption(clusterName, key, value);

  values_[*index].emplace(clusterName, value);
  SecurityLog(Debug, "Success SetClusterOption, key:%s value:%s cluster:%s\n\n", key.c_str(),
              value.c_str(), clusterName.c_str());
  return 0;
}

const std::string* ToviClusterOptions::GetRecord(const std::string& clusterName, int key) const {
  static_assert(std::size(ClusterOptionTable) == OpMaxKeyType);

  SecurityLog(Debug, "Inside GetRecord, cluster:%s, key:%d\n", clusterName.c_str(), key);
  const auto record = values_[key].find(clusterName);
  if (record == values_[key].end()) {
    SecurityLog(Debug, "Couldn't find a record for cluster:%s, key:%d\n", clusterName.c_str(), key);
    return nullptr;
  }
  SecurityLog(Debug, "Success: Found a record for cluster:%s, key:%d\n", clusterName.c_str(), key);
  return &record->second;
}

int ToviClusterOptions::GetIntValue(const std::string& clusterName, int key) const {
  if (!isParsingDone_) {
    SecurityLog(Error, "Error: GetIntValue called without parsing Conf file\n");
    return kInvalid;
  }
  std::lock_guard lock(mutex_);
  const std::string* record = GetRecord(clusterName, key);
  return ConvertValueToInt(
      key, record != nullptr ? record->c_str() : ClusterOptionTable[key].defaultValue);
}

int ParseClusterOptions(const std::string& clusterName, const std::string& option) {
  const size_t equals = option.find('=');
  if (equals == std::string::npos) {
    SecurityLog(Error, "Invalid Option: %s for cluster: %s\n", option.c_str(), clusterName.c_str());
    return EINVAL;
  }
  return Security::GetSecurityInstance().ClusterOptions().SetClusterOption(
      clusterName, option.substr(0, equals), option.substr(equals + 1));
}

void SetClusterConfParsingDone() {
  Security::GetSecurityInstance().ClusterOptions().SetParsingDone();
}

}  // namespace tovi::fs
