#include "fs/rpc/subnets.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fs/common/scope_exit.h"
#include "fs/rpc/sockets.h"
#include "fs/security/line_reader.h"

namespace tovi::fs {
namespace {

constexpr uint32_t kAddressBits = 32;
constexpr size_t kAddressOctets = 4;
// In the names of the interfaces that carry a virtual address, which may move to another host.
constexpr char kVirtualInterfaceMark[] = ":~m";

long Decimal(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

std::optional<SubnetList::Subnet> ParseSubnet(std::string_view entry) {
  const std::vector<std::string> halves = SplitFields(entry, "/");
  if (halves.size() < 2) return std::nullopt;
  const long bits = Decimal(halves[1]);
  if (bits < 0 || bits > kAddressBits) return std::nullopt;

  const std::vector<std::string> octets = SplitFields(halves[0], ".");
  uint32_t address = 0;
  for (size_t i = 0; i < std::max(octets.size(), kAddressOctets); ++i) {
    address = (address << 8) + static_cast<uint32_t>(i < octets.size() ? Decimal(octets[i]) : 0);
  }
  const uint32_t shift = kAddressBits - static_cast<uint32_t>(bits);
  return SubnetList::Subnet{address >> shift % kAddressBits, shift};
}

}  // namespace

SubnetList::SubnetList(std::string_view text, size_t maxEntries) {
  for (const std::string& entry : SplitFields(text, ",")) {
    const std::optional<Subnet> subnet = ParseSubnet(entry);
    if (entries_.size() == maxEntries || !subnet || subnet->prefix == 0) break;
    entries_.push_back(*subnet);
  }
}

bool SubnetList::Admits(uint32_t ip) const {
  return entries_.empty() || std::ranges::any_of(entries_, [ip](const Subnet& subnet) {
           return ip >> subnet.shift % kAddressBits == subnet.prefix;
         });
}

std::vector<uint32_t> FindLocalAddresses(const SubnetList& subnets, size_t maxAddresses) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    std::perror("getifaddrs");
    return {};
  }
  const ScopeExit freeInterfaces([&] { freeifaddrs(interfaces); });

  std::vector<uint32_t> addresses;
  for (const ifaddrs* it = interfaces; it && addresses.size() < maxAddresses; it = it->ifa_next) {
    if (!(it->ifa_flags & IFF_UP) || !it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (std::strstr(it->ifa_name, kVirtualInterfaceMark)) continue;
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    if (subnets.Admits(ip) || IsLoopback(ip)) addresses.push_back(ip);
  }
  return addresses;
}

}  // namespace tovi::fs
