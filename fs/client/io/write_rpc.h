// One write request on its way to the master of its container.

#pragma once

#include <sys/uio.h>

#include <span>

namespace tovi::fs {

class Inode;
class WriteFileRequest;

// Sends `request`, whose blocks' bytes are `data`, and takes the file's new attributes from the
// reply. A server on this host reads the bytes in place if they lie in the page pool; to any other
// they go over the socket, encrypted if the file asks for that.
//
// Returns 0, -1 if no server is known, or the error of the call.
[[nodiscard]] int DoWriteRPC(Inode& inode, WriteFileRequest* request, std::span<const iovec> data,
                             bool allPagesFromShm);

// Whether every block's checksum matches its bytes. Traces those that do not.
bool VerifyCRCWriteReq(const WriteFileRequest& request, std::span<const iovec> data);

}  // namespace tovi::fs
