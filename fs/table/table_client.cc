// What a client keeps for its tables.

#include "fs/client/client.h"
#include "fs/client/process/settings.h"
#include "fs/common/clock.h"
#include "fs/table/dbclient.h"
#include "fs/table/putbuffer.h"
#include "fs/table/table.h"

namespace tovi::fs {

TableClient& TableClient::Of(TovClient& client) { return client.Extension<TableClient>(); }

void TableClient::FlushAgedBuffers() {
  const std::shared_ptr<DbClntPutBuffer> oldest = openBuffers_.Oldest();
  if (!oldest || NowSeconds() - oldest->ctime() < PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) return;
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
