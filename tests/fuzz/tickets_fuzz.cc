// Reads a ticket file. In the first byte's even form the rest is the file; in its odd form the
// rest is the message of one entry, which is written as the library writes entries, so that the
// fuzzer reaches what comes after the decryption.

#include <string>

#include "fs/proto/security.pb.h"
#include "fs/security/key_files.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/memory_file.h"

namespace tovi::fs::fuzz {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const bool isMessage = (input.Take<uint8_t>() & 1) != 0;
  std::string contents(AsText(input.Rest()));
  if (isMessage) {
    std::string entry;
    if (EncodeDataForWritingToKeyFile(contents, &entry) != 0) return 0;
    contents = "cluster " + entry + "\n";
  }

  const MemoryFile file(contents);
  size_t visited = 0;
  (void)ReadTicketFile(file.Path(), FileTrust::Any,
                       [&](const std::string& cluster, ServerKeyType, const TicketAndKey& ticket) {
                         visited += cluster.size() + ticket.ByteSizeLong();
                       });
  return 0;
}

}  // namespace tovi::fs::fuzz
