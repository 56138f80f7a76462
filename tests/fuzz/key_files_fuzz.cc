// Reads a key file. In the first byte's even form the rest is the file; in its odd form the rest
// is the message of its entry, which is written as the library writes entries.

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
  if (isMessage && EncodeDataForWritingToKeyFile(contents, &contents) != 0) return 0;

  const MemoryFile file(contents);
  Key key;
  (void)ReadKeyFile(file.Path(), &key);
  return 0;
}

}  // namespace tovi::fs::fuzz
