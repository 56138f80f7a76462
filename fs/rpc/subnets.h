#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tovi::fs {

// A list of IPv4 subnets, written as "10.10.0.0/16,192.168.1/24". An empty list stands for every
// address.
class SubnetList {
 public:
  struct Subnet {
    uint32_t prefix;
    // The bits that are not compared, modulo 32: "/0" means that one address.
    uint32_t shift;
  };

  SubnetList() = default;
  // Stops at the first entry that is malformed or whose prefix is 0.
  SubnetList(std::string_view text, size_t maxEntries);

  bool Admits(uint32_t ip) const;
  const std::vector<Subnet>& Entries() const { return entries_; }

 private:
  std::vector<Subnet> entries_;
};

// The first `maxAddresses` of this host that are up, and are in `subnets` or on loopback.
std::vector<uint32_t> FindLocalAddresses(const SubnetList& subnets, size_t maxAddresses);

}  // namespace tovi::fs
