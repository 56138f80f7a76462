// Reads a clusters file, both as the security options' parser and as the file client's list do.
//
// Host names are looked up as numbers only: the fuzzer must not send its inputs to a resolver.

#include <dlfcn.h>
#include <netdb.h>

#include <vector>

#include "fs/security/clusterconf.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/memory_file.h"

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return lookup(node, service, &numeric, res);
}

namespace tovi::fs::fuzz {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryFile file(AsText({data, size}));

  ClusterConfParser parser(file.Path());
  while (parser.GetNextEntry()) {
  }
  (void)parser.GetDefaultClusterName();
  (void)parser.FindEntry("my.cluster");

  std::vector<ClusterConfEntry> entries;
  std::vector<SkippedLine> skipped;
  (void)ReadClusterList(file.Path(), &entries, &skipped);
  return 0;
}

}  // namespace tovi::fs::fuzz
