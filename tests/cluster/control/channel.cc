/*
 * Opens Unix stream sockets and moves whole messages over them. A sender packs the head and the
 * records into one body and sends the body's length ahead of it. The receiver reads that
 * fixed-size number first, so it knows how many bytes to wait for, and then takes the body apart
 * from front to back. The Take functions shrink one view as they read, so they must run in the
 * order in which the Append functions wrote.
 */
#include "tests/cluster/control/channel.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <system_error>

namespace tovi::fs::test {
namespace {

template <typename Attach>
UniqueFd OpenSocket(const std::string& path, Attach attach) {
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  // One byte must stay free: the address starts as zeros, and the last of them ends the copied
  // path.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error(path + " is too long");
  path.copy(address.sun_path, path.size());

  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Require(fd && attach(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, path);
  return fd;
}

// A message is a length and then that many bytes of counts and of texts behind their lengths. Both
// ends are one build on one machine, so numbers are in its byte order.

void AppendNumber(std::string& out, uint64_t number) {
  out.append(reinterpret_cast<const char*>(&number), sizeof number);
}

void AppendText(std::string& out, std::string_view text) {
  AppendNumber(out, text.size());
  out += text;
}

// Checks `count` first, because substr would quietly return fewer bytes. The result points into
// the buffer behind `in`, which must outlive it.
std::string_view TakeBytes(std::string_view& in, size_t count) {
  if (count > in.size()) throw std::runtime_error("a control message is cut short");
  const std::string_view bytes = in.substr(0, count);
  in.remove_prefix(count);
  return bytes;
}

uint64_t TakeNumber(std::string_view& in) {
  uint64_t number = 0;
  // Copied byte by byte, since a number behind a text of, say, 5 bytes is not aligned for a direct
  // read.
  TakeBytes(in, sizeof number).copy(reinterpret_cast<char*>(&number), sizeof number);
  return number;
}

std::string_view TakeText(std::string_view& in) { return TakeBytes(in, TakeNumber(in)); }

void Send(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would end the process.
    const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    Require(sent >= 0 || errno == EINTR, "sending a control message");
    if (sent > 0) bytes.remove_prefix(sent);
  }
}

std::string Receive(int socket, size_t count) {
  std::string bytes(count, '\0');
  for (size_t done = 0; done < count;) {
    const ssize_t received = recv(socket, &bytes[done], count - done, 0);
    if (received == 0) throw std::runtime_error("the control connection was closed");
    Require(received > 0 || errno == EINTR, "receiving a control message");
    if (received > 0) done += received;
  }
  return bytes;
}

}  // namespace

std::string ControlSocketPath(const std::string& home, const std::string& cluster) {
  return home + "/" + cluster + ".control";
}

UniqueFd ListenForControl(const std::string& path) {
  UniqueFd fd = OpenSocket(path, bind);
  Require(listen(fd.Get(), SOMAXCONN) == 0, path);
  return fd;
}

UniqueFd ConnectForControl(const std::string& path) { return OpenSocket(path, connect); }

// Records are not counted: they go on until the body ends. The head "fault" without records makes
// a body of 8 + 5 = 13 bytes, sent behind the 8 bytes that hold 13.
void SendControlMessage(int socket, const ControlMessage& message) {
  std::string body;
  AppendText(body, message.head);
  for (const Record& record : message.records) {
    AppendNumber(body, record.Fields().size());
    for (const auto& [name, value] : record.Fields()) {
      AppendText(body, name);
      AppendText(body, value);
    }
  }
  std::string length;
  AppendNumber(length, body.size());
  Send(socket, length);
  Send(socket, body);
}

ControlMessage ReceiveControlMessage(int socket) {
  const std::string length = Receive(socket, sizeof(uint64_t));
  std::string_view in = length;
  const std::string body = Receive(socket, TakeNumber(in));

  in = body;
  ControlMessage message{std::string(TakeText(in)), {}};
  while (!in.empty()) {
    Record& record = message.records.emplace_back();
    for (uint64_t fields = TakeNumber(in); fields > 0; --fields) {
      // Taken in a statement of its own, because the order in which two arguments are evaluated is
      // unspecified and the name comes first.
      const std::string_view name = TakeText(in);
      record.Set(name, TakeText(in));
    }
  }
  return message;
}

// Reads `errno` itself, so call it before anything else can change that.
void Require(bool succeeded, const std::string& what) {
  if (!succeeded) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace tovi::fs::test
