#pragma once

namespace tovi::fs {

// What the table layer keeps for each client. The client owns it, and destroys it after the
// periodic flusher has ended and before the caches go.
class ClientExtension {
 public:
  virtual ~ClientExtension() = default;

  // One round of the periodic flusher, on that thread: hands over the puts that have been buffered
  // for too long. See TovClient::StartPeriodicFlusher.
  virtual void FlushAgedBuffers() = 0;
};

}  // namespace tovi::fs
