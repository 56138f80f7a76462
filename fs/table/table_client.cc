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
  // The table may be closing; then it sends the buffer itself.
  if (const std::shared_ptr<Table> table = oldest->LockTable()) {
    table->puts().FlushPutBufferWithLocks(*oldest);
  }
}

}  // namespace tovi::fs
