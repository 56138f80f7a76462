#include "fs/security/key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <cryptopp/base64.h>

#include "fs/common/errors.h"
#include "fs/common/immortal.h"
#include "fs/proto/security.pb.h"
#include "fs/security/encryption.h"
#include "fs/security/line_reader.h"
#include "fs/security/security_log.h"
#include "fs/security/ticket.h"

namespace tovi::fs {
namespace {

using FileKey = std::array<uint8_t, kKeyBytes>;

constexpr std::string_view kDefaultFileKey =
    "7b1e94c2d05a38f6a4c7e2190b6d53f88e2f61b7c93a04d5156c0fa8e7b2d943";

constexpr size_t kMaxTicketLineLength = 65535;
constexpr size_t kMaxKeyLineLength = 255;

// Base64 writes three bytes as four characters.
constexpr size_t kGroupBytes = 3;
constexpr size_t kGroupCharacters = 4;

bool ParseHex(std::string_view text, std::span<uint8_t> bytes) {
  constexpr int kBase = 16;
  if (text.size() != 2 * bytes.size()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char* digits = &text[2 * i];
    if (std::from_chars(digits, digits + 2, bytes[i], kBase).ptr != digits + 2) return false;
  }
  return true;
}

int GetFileKey(FileKey* key) {
  const char* setting = std::getenv("TOVI_FILE_KEY");
  if (ParseHex(setting != nullptr ? setting : kDefaultFileKey, *key)) return 0;
  SecurityLog(SecurityLevel::Error, "TOVI_FILE_KEY must be %zu hexadecimal digits\n",
              2 * kKeyBytes);
  return EINVAL;
}

std::string RunThrough(CryptoPP::BufferedTransformation&& coder, std::string_view input) {
  coder.Put(AsBytes(input).data(), input.size());
  coder.MessageEnd();
  std::string output(coder.MaxRetrievable(), '\0');
  coder.Get(AsWritableBytes(output).data(), output.size());
  return output;
}

// What the last refusal of a file said, until a file passes.
struct LastRefusal {
  std::mutex mutex;
  std::string text;
};

LastRefusal& Refusals() {
  static Immortal<LastRefusal> last;
  return *last;
}

// A file that the trust rules out is an error, told at the default level with the reason: the
// process is left without the tickets that the file holds, and its calls fail for want of one.
// Each lookup of a ticket tries the user ticket file again until it loads, so a refusal is told
// again only when what it says changes, or after a file has passed.
int Refuse(const std::string& path, const std::string& reason) {
  std::string text = "TicketAndKey file " + path + " refused: " + reason + "\n";
  LastRefusal& last = Refusals();
  std::lock_guard lock(last.mutex);
  if (text != last.text) SecurityLog(SecurityLevel::Error, "%s", text.c_str());
  last.text = std::move(text);
  return EACCES;
}

int Pass() {
  LastRefusal& last = Refusals();
  std::lock_guard lock(last.mutex);
  last.text.clear();
  return 0;
}

int OpenFile(LineReader& lines, const std::string& path, FileTrust trust) {
  if (trust == FileTrust::Any) return lines.Open(path);

  // A planted pipe must not block the open, nor a planted link lend us the ticket of another.
  const bool wellKnown = trust == FileTrust::OwnedByEffectiveUserOrRoot;
  if (int err = lines.Open(path, wellKnown ? O_NONBLOCK : 0)) return err;
  struct stat file;
  if (fstat(lines.Descriptor(), &file) != 0) return errno;
  // Whoever could write the file could make us act, and write, as the user of their own ticket.
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", file.st_mode & 07777U);
    return Refuse(path, std::string("mode ") + mode + " lets its group or others write it");
  }
  if (!wellKnown) return Pass();

  if (!S_ISREG(file.st_mode)) return Refuse(path, "not a regular file");
  struct stat name;
  if (lstat(path.c_str(), &name) != 0) return errno;
  // The file, and the name that led to it.
  const uid_t euid = geteuid();
  for (const struct stat* owned : {&file, &name}) {
    if (owned->st_uid == euid || owned->st_uid == 0) continue;
    return Refuse(path, (owned == &file ? "owned by uid " : "a link owned by uid ") +
                            std::to_string(owned->st_uid) + ", neither the effective user " +
                            std::to_string(euid) + " nor root");
  }
  return Pass();
}

int ReportOpenFailure(SecurityLevel level, const std::string& path, int err) {
  SecurityLog(level, "Failed to open ticket and key file %s, err %s (%u)\n", path.c_str(),
              ErrorText(err).c_str(), err);
  return err;
}

// Moves to the next line that is not a comment, and splits it.
bool NextEntryLine(LineReader& lines, std::vector<std::string>* fields) {
  while (lines.Next()) {
    *fields = SplitFields(lines.Line(), " \t");
    const bool isComment =
        lines.BeginsWithNul() || (!fields->empty() && fields->front().starts_with('#'));
    if (!isComment) return true;
  }
  return false;
}

// `kind` is the name of the file's format in messages.
int ParseEntry(const char* kind, const std::string& path, const std::string& entry,
               google::protobuf::MessageLite* message) {
  std::string bytes;
  if (int err = DecodeDataFromKeyFile(entry, &bytes)) {
    SecurityLog(SecurityLevel::Error,
                "Failed to parse (decode phase) the %s entry for file %s err %u\n", kind,
                path.c_str(), err);
    return EBADF;
  }
  if (!message->ParsePartialFromString(bytes) || !message->IsInitialized()) {
    SecurityLog(SecurityLevel::Error,
                "Failed to parse (parse protobuf phase) the %s entry for file %s err %u\n", kind,
                path.c_str(), 0);
    return EBADF;
  }
  return 0;
}

int ParseTicketEntry(const std::string& path, const std::string& entry, ServerKeyType* keyType,
                     TicketAndKey* ticketAndKey) {
  if (int err = ParseEntry("TicketAndKeyFile", path, entry, ticketAndKey)) return err;
  if (GetTicketKeyType(AsBytes(ticketAndKey->encryptedticket()), keyType) != 0 ||
      !IsKeyType(*keyType)) {
    SecurityLog(SecurityLevel::Error,
                "Failed to parse ticket in the TicketAndKeyFile entry for file %s\n", path.c_str());
    return EBADF;
  }
  return 0;
}

}  // namespace

std::string InstallDirectory() {
  const char* home = std::getenv("TOVI_HOME");
  return home != nullptr ? home : "/opt/tovi";
}

int CheckFileKey() {
  FileKey key;
  return GetFileKey(&key);
}

std::string GetServerTicketFileLocation() { return InstallDirectory() + "/conf/toviserverticket"; }

size_t GetEncodedLengthForKeyFileData(size_t messageBytes) {
  return (GetEncryptedSize(messageBytes) + kGroupBytes - 1) / kGroupBytes * kGroupCharacters;
}

size_t GetDecodedLengthForKeyFileData(std::string_view entry) {
  const size_t padding = entry.ends_with("==") ? 2 : entry.ends_with('=') ? 1 : 0;
  const size_t padded = entry.size() / kGroupCharacters * kGroupBytes;
  return GetDecryptedSize(padded - std::min(padded, padding));
}

int EncodeDataForWritingToKeyFile(std::string_view message, std::string* entry) {
  FileKey key;
  if (int err = GetFileKey(&key)) return err;
  std::string blob(GetEncryptedSize(message.size()), '\0');
  if (int err = Encrypt(key, AsBytes(message), AsWritableBytes(blob))) return err;
  *entry = RunThrough(CryptoPP::Base64Encoder(nullptr, /*insertLineBreaks=*/false), blob);
  return 0;
}

int DecodeDataFromKeyFile(std::string_view entry, std::string* message) {
  FileKey key;
  if (int err = GetFileKey(&key)) return err;
  const std::string blob = RunThrough(CryptoPP::Base64Decoder(), entry);
  // An empty blob needs no key to decrypt, so text with nothing of Base64 in it would pass.
  if (blob.empty() && !entry.empty()) return EINVAL;

  std::string plain(GetDecryptedSize(blob.size()), '\0');
  if (int err = Decrypt(key, AsBytes(blob), AsWritableBytes(plain))) return err;
  *message = std::move(plain);
  return 0;
}

int ReadTicketFile(const std::string& path, FileTrust trust, const TicketVisitor& visit) {
  LineReader lines(kMaxTicketLineLength);
  if (int err = OpenFile(lines, path, trust)) {
    return ReportOpenFailure(SecurityLevel::Info, path, err);
  }

  for (std::vector<std::string> fields; NextEntryLine(lines, &fields);) {
    if (fields.size() < 2) {
      // The one field may well be an entry that has lost its cluster name, so it is not shown.
      SecurityLog(SecurityLevel::Error, "TicketAndKey file %s parsing failed line %u\n",
                  path.c_str(), lines.LineNumber());
      return EINVAL;
    }
    ServerKeyType keyType;
    TicketAndKey ticketAndKey;
    if (int err = ParseTicketEntry(path, fields[1], &keyType, &ticketAndKey)) return err;
    visit(fields[0], keyType, ticketAndKey);
  }
  return lines.Error();
}

int ReadKeyFile(const std::string& path, Key* key) {
  LineReader lines(kMaxKeyLineLength);
  if (int err = lines.Open(path)) return ReportOpenFailure(SecurityLevel::Debug, path, err);

  std::vector<std::string> fields;
  if (!NextEntryLine(lines, &fields)) return lines.Error();

  Key parsed;
  if (int err = ParseEntry("KeyFile", path, fields.empty() ? "" : fields[0], &parsed)) return err;
  if (parsed.key().empty()) {
    SecurityLog(SecurityLevel::Error, "Empty key in the KeyFile entry for file %s\n", path.c_str());
    return EBADF;
  }
  *key = std::move(parsed);
  return 0;
}

}  // namespace tovi::fs
