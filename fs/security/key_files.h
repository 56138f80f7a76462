// Ticket files and key files: where they are, and what their entries look like.
//
// An entry is a serialised message, encrypted with the file key and written in Base64. The file
// key is the setting TOVI_FILE_KEY, 64 hexadecimal digits; its default is public, so without the
// setting only the file's permissions protect an entry.
//
// Thread-safe.

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovi::fs {

class Key;
class TicketAndKey;
enum ServerKeyType : int;

// TOVI_HOME, or /opt/tovi.
std::string InstallDirectory();

// conf/toviserverticket in the install directory.
std::string GetServerTicketFileLocation();

size_t GetEncodedLengthForKeyFileData(size_t messageBytes);
size_t GetDecodedLengthForKeyFileData(std::string_view entry);

// EINVAL, after saying why, when TOVI_FILE_KEY is set but is not 64 hexadecimal digits: no entry
// can then be read or written.
[[nodiscard]] int CheckFileKey();

// Both give EINVAL when TOVI_FILE_KEY is malformed, and decoding also for an entry that was not
// made with the file key. Characters outside the Base64 alphabet are skipped.
[[nodiscard]] int EncodeDataForWritingToKeyFile(std::string_view message, std::string* entry);
[[nodiscard]] int DecodeDataFromKeyFile(std::string_view entry, std::string* message);

// Which files a reader believes.
enum class FileTrust {
  // Whatever file the program named.
  Any,
  // A user's credentials: no file that another user could change, whoever owns it.
  NotWritableByOthers,
  // The same, and for a well-known name in a directory that all may write to, only a regular file
  // that belongs to the effective user or root, under a name that belongs to one of them too.
  OwnedByEffectiveUserOrRoot,
};

using TicketVisitor =
    std::function<void(const std::string& clusterName, ServerKeyType, const TicketAndKey&)>;

// Hands the entries of a ticket file, lines of the form "CLUSTER ENTRY", to `visit` up to the
// first bad one. EINVAL for a line without an entry, EBADF for an entry that is no ticket, EACCES
// for a file that `trust` rules out, or the system's error. A refusal by `trust` is an error
// message that names the file and its mode or owner; a file that cannot be opened is information.
[[nodiscard]] int ReadTicketFile(const std::string& path, FileTrust trust,
                                 const TicketVisitor& visit);

// Reads the first entry of a key file; `key` is left alone when there is none. EBADF for an entry
// that is no key, or the system's error.
[[nodiscard]] int ReadKeyFile(const std::string& path, Key* key);

}  // namespace tovi::fs
