#include "fs/security/clusterconf.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "fs/common/errors.h"
#include "fs/common/scope_exit.h"
#include "fs/security/cluster_options.h"
#include "fs/security/key_files.h"

namespace tovi::fs {
namespace {

constexpr size_t kMaxLineLength = 4095;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// What a line of the longest length may bring besides: the mark, on the first line, and the CR of
// a CRLF line end.
constexpr size_t kMaxReadLength = kMaxLineLength + kByteOrderMark.size() + 1;

using DottedNumbers = std::array<long, 4>;

enum class Comments { InFirstColumn, MayBeIndented };

std::optional<DottedNumbers> ScanDottedNumbers(const char* text) {
  DottedNumbers numbers;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0 && *text++ != '.') return std::nullopt;
    char* end;
    numbers[i] = std::strtol(text, &end, 10);
    if (end == text) return std::nullopt;
    text = end;
  }
  return numbers;
}

// The first IPv4 address of the host, or 0 and why there is none.
uint32_t ResolveName(const std::string& hostName, std::string* whyNot) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (const int err = getaddrinfo(hostName.c_str(), nullptr, &hints, &answer)) {
    const std::string reason = err == EAI_SYSTEM ? ErrorText(errno) : gai_strerror(err);
    *whyNot = "the name does not resolve (" + reason + ")";
    return 0;
  }
  const ScopeExit release([&] { freeaddrinfo(answer); });
  return ntohl(reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr);
}

// "[...]", or two colons or more after a first group of hexadecimal digits (or none, as in
// "::1"). A dotted address or a name before a colon is followed by a port.
bool LooksLikeIPv6(std::string_view address) {
  constexpr size_t kMaxGroupDigits = 4;
  if (address.starts_with('[')) return true;
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) == std::string_view::npos) {
    return false;
  }
  const std::string_view group = address.substr(0, colon);
  return group.size() <= kMaxGroupDigits && std::ranges::all_of(group, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

uint32_t HashLine(std::string_view line) {
  constexpr uint32_t kMultiplier = 31;
  uint32_t hash = 0;
  for (const char c : line) hash = hash * kMultiplier + static_cast<int8_t>(c);
  return hash;
}

// The current line without what editors add to it: the CR of a CRLF line end and, at the start of
// the file, the byte order mark of UTF-8.
std::string_view TextOf(const LineReader& lines) {
  std::string_view line = lines.Line();
  if (lines.LineNumber() == 1 && line.starts_with(kByteOrderMark)) {
    line.remove_prefix(kByteOrderMark.size());
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view FirstField(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of(kFieldSeparators), line.size()));
  return line.substr(0, line.find_first_of(kFieldSeparators));
}

// The names of the clusters that the lines read so far gave, with their lines. Names are compared
// ignoring case, as lookups compare them.
class TakenNames {
 public:
  std::optional<unsigned> LineOf(std::string_view name) const {
    const auto taken = std::ranges::find_if(names_, [&](const auto& entry) {
      return entry.first.size() == name.size() &&
             strncasecmp(entry.first.data(), name.data(), name.size()) == 0;
    });
    return taken != names_.end() ? std::optional(taken->second) : std::nullopt;
  }
  void Take(std::string name, unsigned line) { names_.emplace_back(std::move(name), line); }

 private:
  std::vector<std::pair<std::string, unsigned>> names_;
};

// `taken`, when given, refuses a name that an earlier line gave.
std::optional<ClusterConfEntry> NextEntry(LineReader& lines, Comments comments,
                                          std::vector<SkippedLine>* skipped,
                                          TakenNames* taken = nullptr) {
  while (lines.Next()) {
    std::optional<SkippedLine> whySkipped;
    std::string_view line = TextOf(lines);
    // What is left of an overlong line may lack an option, or end in half an address.
    if (lines.IsCut() || line.size() > kMaxLineLength) {
      whySkipped = SkippedLine{.why = SkippedLine::Why::TooLong};
    } else {
      if (comments == Comments::MayBeIndented) {
        line.remove_prefix(std::min(line.find_first_not_of(kFieldSeparators), line.size()));
      }
      if (line.starts_with('#')) continue;
      const std::string_view name = FirstField(line);
      if (const std::optional<unsigned> earlier = taken ? taken->LineOf(name) : std::nullopt) {
        // Before the options are handed on, which would change the earlier line's cluster.
        whySkipped = SkippedLine{
            .why = SkippedLine::Why::NameTaken, .subject = std::string(name), .earlier = *earlier};
      } else if (auto entry = ClusterConfEntry::ParseLine(line, &whySkipped, lines.LineNumber())) {
        if (taken != nullptr) taken->Take(entry->GetClusterName(), lines.LineNumber());
        return entry;
      }
    }
    if (skipped != nullptr && whySkipped) {
      whySkipped->number = lines.LineNumber();
      skipped->push_back(std::move(*whySkipped));
    }
  }
  return std::nullopt;
}

}  // namespace

bool ConvertIP(const std::string& text, uint32_t* ip) {
  *ip = 0;
  const std::optional<DottedNumbers> numbers = ScanDottedNumbers(text.c_str());
  const auto fitsByte = [](long number) { return number >= 0 && number <= UINT8_MAX; };
  if (!numbers || !std::ranges::all_of(*numbers, fitsByte)) return false;

  for (const long number : *numbers) *ip = *ip << 8 | static_cast<uint32_t>(number);
  return true;
}

DUDAHost::DUDAHost(std::string_view token) {
  for (std::string& part : SplitFields(token, ";")) {
    if (ips_.size() == kMaxIps) break;
    if (!ParseDudaInfo(std::move(part))) {
      ips_.clear();
      break;
    }
  }
}

// False for a port that does not exist. That spoils the whole token: on any other port its
// addresses are other servers.
bool DUDAHost::ParseDudaInfo(std::string part) {
  const std::string written = part;
  std::optional<std::string> name;
  if (const size_t comma = part.find(','); comma != std::string::npos) {
    name = part.substr(0, comma);
    part.erase(0, comma + 1);
  }
  // Else the colons of an IPv6 address would be read as a port, and what is left as a name.
  if (LooksLikeIPv6(part)) {
    NoteProblem(written, "IPv6 addresses are not taken, only IPv4");
    return true;
  }
  if (const size_t colon = part.find(':'); colon != std::string::npos) {
    const long port = std::strtol(&part[colon + 1], nullptr, 10);
    if (port > UINT16_MAX) {
      NoteProblem(written, "port " + std::to_string(port) + " is above 65535");
      return false;
    }
    if (port > 0) {
      port_ = static_cast<uint16_t>(port);
    } else if (portlessPart_.empty()) {
      portlessPart_ = written;
      ignoredPort_ = part.substr(colon + 1);
    }
    part.resize(colon);
  }

  uint32_t ip;
  std::string whyNot;
  if (ConvertIP(part, &ip)) {
    if (name) host_ = *name;
    if (ip == 0) whyNot = "0.0.0.0 is the address of no server";
  } else if (!ScanDottedNumbers(part.c_str())) {
    host_ = part;
    ip = ResolveName(part, &whyNot);
  } else {
    whyNot = "a number of the address is not 0 to 255";
  }
  if (ip != 0) {
    ips_.push_back(ip);
  } else {
    NoteProblem(written, std::move(whyNot));
  }
  return true;
}

void DUDAHost::NoteProblem(const std::string& part, std::string why) {
  if (!problem_.empty()) return;
  problemPart_ = part;
  problem_ = std::move(why);
}

bool DUDAHost::ContainsIP(uint32_t ip) const { return std::ranges::find(ips_, ip) != ips_.end(); }

std::optional<ClusterConfEntry> ClusterConfEntry::ParseLine(std::string_view line,
                                                            std::optional<SkippedLine>* whySkipped,
                                                            unsigned lineNumber) {
  using Why = SkippedLine::Why;
  const auto skip = [&](SkippedLine why) {
    if (whySkipped != nullptr) *whySkipped = std::move(why);
    return std::nullopt;
  };
  const std::vector<std::string> fields = SplitFields(line, kFieldSeparators);
  if (fields.empty()) return std::nullopt;

  ClusterConfEntry entry;
  entry.name_ = fields.front();
  entry.hash_ = HashLine(line);
  entry.lineNumber_ = lineNumber;
  std::optional<DUDAHost> firstUseless;
  for (auto field = fields.begin() + 1; field != fields.end(); ++field) {
    if (field->find('=') != std::string::npos) {
      if (ParseClusterOptions(entry.name_, *field) != 0) {
        return skip({.why = Why::RefusedOption, .subject = *field});
      }
    } else if (entry.hosts_.size() < MaxDUDAHosts) {
      DUDAHost host(*field);
      if (host.GetNumIps() > 0) {
        entry.hosts_.push_back(std::move(host));
      } else if (!firstUseless) {
        firstUseless = std::move(host);
      }
    }
  }
  if (entry.hosts_.empty()) {
    if (!firstUseless) return skip({.why = Why::NoDuda});
    return skip({.why = Why::NoDudaAddress,
                 .subject = firstUseless->GetProblemPart(),
                 .problem = firstUseless->GetProblem()});
  }

  SetClusterConfParsingDone();
  return entry;
}

std::string ClusterConfLocation() { return InstallDirectory() + "/conf/tovi-clusters.conf"; }

ClusterConfParser::ClusterConfParser(const std::string& confFile) : lines_(kMaxReadLength) {
  if (int err = lines_.Open(confFile)) {
    std::printf("error opening %s, err=%s\n", confFile.c_str(), ErrorText(err).c_str());
  }
}

std::optional<ClusterConfEntry> ClusterConfParser::GetNextEntry() {
  return NextEntry(lines_, Comments::InFirstColumn, nullptr);
}

std::optional<ClusterConfEntry> ClusterConfParser::FindEntry(const std::string& clusterName) {
  lines_.Rewind();
  while (auto entry = GetNextEntry()) {
    if (strcasecmp(entry->GetClusterName().c_str(), clusterName.c_str()) == 0) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> ClusterConfParser::GetDefaultClusterName() {
  lines_.Rewind();
  const std::optional<ClusterConfEntry> entry = GetNextEntry();
  if (!entry) return std::nullopt;
  return entry->GetClusterName();
}

int ReadClusterList(const std::string& confFile, std::vector<ClusterConfEntry>* entries,
                    std::vector<SkippedLine>* skipped) {
  LineReader lines(kMaxReadLength);
  if (int err = lines.Open(confFile)) return err;
  TakenNames taken;
  while (auto entry = NextEntry(lines, Comments::MayBeIndented, skipped, &taken)) {
    entries->push_back(std::move(*entry));
  }
  return lines.Error();
}

}  // namespace tovi::fs
