/*
 * Tables for C++ hosts that encode their rows themselves: open a table by path, read its
 * attributes and column families, put encoded rows and flush them. That is all that C and C++ can
 * do with tables: making a table or a column family, and reading rows back by gets and scans, are
 * done through the Java natives (com.tovi.fs.jni.ToviClient and ToviTableTools; see
 * docs/tables.md).
 *
 *   int err = 0;
 *   tovi::fs::InodePlus* table = tovi::fs::OpenTable(client, "/apps/t", &err);
 *   err = tovi::fs::PutRow(client, table, stream, &header, iov, niov, false, Done, arg);
 *   err = tovi::fs::Flush(client, table, stream);
 *
 * The client is a handle of hdfs.h (an hdfsFS). A table handle lasts as long as the process: it
 * has no close. Every call acts for the identity of the calling thread, and may be made from any
 * number of threads at once. Errors are positive errno values, or the table server's status.
 *
 * No argument is checked: pointers must not be null, the client must be connected and the table
 * handle must come from OpenTable.
 *
 * The messages are the library's own, generated for the protobuf lite runtime that it is built
 * with; their headers lie under tovi/messages. A host builds with
 * `pkg-config --cflags --libs tovi-table`, or links Tovi::table of the CMake package: both add
 * that folder and the shared protobuf lite library. Of the messages those headers declare, the
 * library holds the code of those that these calls take and of the messages they contain.
 */

#ifndef TOVI_TABLE_H_
#define TOVI_TABLE_H_

#include <sys/uio.h>

#include <cstdint>

#include "fs/proto/common.pb.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "tovi/export.h"

namespace tovi {
namespace fs {

class InodePlus;
class TovClient;

/*
 * How a row's end is told: `err` is 0 once the row is written, or why it failed, positive as every
 * error here.
 */
using CallbackFunc = void(void* arg, int err);

/*
 * Opens the table at `name`, which may be relative to the working directory. A symbolic link into
 * another cluster is followed, and the table is then opened there. Returns the handle, or null;
 * `*perr`, when given, gets 0 or the error:
 *
 *   EINVAL   an empty path, or one that names no table
 *   ENOENT   no such entry
 *   EACCES   no right to look the path up
 *   136      a link into a cluster that is not known
 */
TOVI_EXPORT InodePlus* OpenTable(TovClient* tovClient, const char* name, int* perr);

/* The FID of the table, the same for every handle of one table. The handle owns it. */
TOVI_EXPORT const FidMsg* GetPrimaryFid(InodePlus* inodep);

/*
 * The calls below use the client of the cluster that the table was opened in, which is
 * `tovClient` unless the open crossed into another cluster.
 */

/*
 * Fills `schemaResp` with the table's attributes, its access rules and its upstreams. Returns 0,
 * or the error: EACCES without the right to read them, ENOENT when the table is gone, ENOSYS at a
 * server that cannot tell.
 */
TOVI_EXPORT int GetTableAttr(TovClient* tovClient, InodePlus* inodep,
                             GetTableSchemaResponse* schemaResp);

/*
 * Refreshes the handle's copy of the table's column families, then fills `scanResp` with them and
 * their access rules. Returns 0, or the error, as GetTableAttr.
 */
TOVI_EXPORT int ListColumnFamily(TovClient* tovClient, InodePlus* inodep,
                                 ColumnFamilyScanResponse* scanResp);

/*
 * Puts one encoded row into the table's buffers, under `streamId`. `crow` describes it and the
 * `niov` entries of `iov` hold its bytes: first its key, within the first entry, then the cells of
 * each family. It is sent with other rows of its tablet, when a buffer fills, after a while, or on
 * Flush. `fakePut` has no effect.
 *
 * The header gives the row's bytes in `payloadLength`, the key's in `compressedKeyLength` and
 * `keyLength`, and for each family, in the order of the data, a FamilyValueIndex with the family's
 * id and the length of its cells; a `crc` of 0 is computed here. The cells of one family are one
 * block, with integers little-endian:
 *
 *   block  = 0x84, column...  (or, to delete the family's cells, 0x81 and a 64-bit version)
 *   column = 16-bit name length, name, value...
 *   value  = type byte, 64-bit version, payload
 *
 * A value of type 16, 17 or 18 is bytes after an 8-, 16- or 32-bit length, and the length must
 * be the narrowest that holds it: 16 up to 255 bytes, 17 up to 65535, 18 above, as the library's
 * own encoder writes them. One wider than it need be, such as type 17 for "alpha", is taken here
 * but turned away by the test cluster's servers: its callback and the Flush get EINVAL. Type 20
 * deletes that version and 1 the column's versions, with no payload. Bit 7 (0x80) of the type
 * marks the column's last value. A version of INT64_MAX is a cell without a time stamp, which the
 * server gives one.
 *
 * The row "k" with the value "alpha" in the column "c" of the family with id 1, without a time
 * stamp, as examples/put_row.cc writes it for `put_row TABLE k alpha` (bytes in hexadecimal):
 *
 *   iov[0]  6b                        the key, "k"
 *   iov[1]  84                        the columns follow
 *           01 00 63                  the name "c", of 1 byte
 *           90                        type 16, the column's last value
 *           ff ff ff ff ff ff ff 7f   the version INT64_MAX
 *           05 61 6c 70 68 61         5 bytes, "alpha"
 *
 * with the header keyLength 1, compressedKeyLength 1, payloadLength 20, and one FamilyValueIndex
 * of id 1 and length 19: the 19 bytes of iov[1].
 *
 * What a table keeps of a row is its cells. A row whose header names no family, a key alone, is
 * sent and its callback gets 0, but nothing is stored. The key may be empty: its cells are then
 * those of the row "", which sorts before every other.
 *
 * Unless the row is refused, `cb(cbarg, err)` follows once, on a thread of the library: until then
 * the header, the entries and their bytes stay the caller's and must not change. It may block while
 * the table holds too many bytes that are not yet written. Returns 0, or the error of a refusal,
 * after which `cb` is not called:
 *
 *   EINVAL   no data, or lengths in the header that are not those of the data
 *   E2BIG    a row of 2147483647 bytes or more (payloadLength): at most 2147483646 are kept
 *   EIO      the row's tablet cannot be found, or a write of the table's rows that was not waited
 *            for has failed
 */
TOVI_EXPORT int PutRow(TovClient* tovClient, InodePlus* inodep, uint64_t streamId,
                       CompressedRow* crow, iovec* iov, int niov, bool fakePut, CallbackFunc* cb,
                       void* cbarg);

/*
 * Sends the buffers that hold rows of `streamId`, and waits for them; rows put meanwhile may wait
 * for later. At once when there are none. Returns 0, or the first error of those buffers, which
 * their rows' callbacks have been given too.
 */
TOVI_EXPORT int Flush(TovClient* tovClient, InodePlus* inodep, uint64_t streamId);

} /* namespace fs */
} /* namespace tovi */

#endif /* TOVI_TABLE_H_ */
