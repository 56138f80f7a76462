// What a client keeps for its tables.

#include "fs/client/client.h"
#include "fs/client/process/settings.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"
#include "fs/table/dbclient.h"
#include "fs/table/putbuffer.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC);

}  // namespace

TableClient& TableClient::Of(TovClient& client) { return client.Extension<TableClient>(); }

void TableClient::FlushAgedBuffers() {
  const std::shared_ptr<DbClntPutBuffer> oldest = openBuffers_.Oldest();
  const int64_t now = NowSeconds();
  TRACE(Debug, "PeriodicFlusher : start=%p, current_time = %lld, start->ctime() = %lld",
        oldest.get(), now, oldest ? oldest->ctime() : 0);
  if (!oldest || now - oldest->ctime() < PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) return;
  TRACE(Debug, "PeriodicFlusher flushing PutBuffer %p", oldest.get());
  if (const std::shared_ptr<Table> table = oldest->LockTable()) {
    table->puts().FlushPutBufferWithLocks(*oldest);
    return;
  }
  // Its table went without closing, and nobody else can reach the buffer now. One that was handed
  // over before is no longer in the list.
  if (oldest->flushed_) return;
  OpenBuffers::List gone;
  openBuffers_.Remove(oldest->link_, gone);
}

}  // namespace tovi::fs
