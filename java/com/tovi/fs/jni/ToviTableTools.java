package com.tovi.fs.jni;

/**
 * The data natives of an open table: puts, gets, scans, increments and appends, schema lookups
 * and bulk loads. Every native takes the client handle and the table handle that
 * {@link ToviClient#opentable} returned. Results are 0 or an error number whose sign differs from
 * native to native. A native that takes an array checks every element before it acts on any: a
 * call that is refused has buffered, loaded or taken from its scanner no row, and written into no
 * object of the array.
 *
 * <p>Any number of threads may put, get, increment and append on one table at once. A scanner and
 * a bulk loader are used by one thread at a time, and a scanner only while its table is open.
 * {@code done()} is called on a thread of the library.
 *
 * <p>Puts are buffered. They are on the servers once {@link #PutOrDeleteRPC} with {@code
 * shouldFlush} and {@code shouldBlock}, {@link #FlushPuts} or the table's {@link
 * ToviClient#closeFile} has returned 0, or once their {@code done()} has seen status 0. A JVM that
 * ends before loses them, and their {@code done()} is never called.
 *
 * <p>A Java process is hard-mounted: when no DUDA answers and no server holds a table's rows, as
 * when all of the cluster has stopped, every call waits, however long, and returns once they are
 * back. The RPC time-out of {@link ToviClient#init} bounds each try, not that wait. A program that
 * must not wait so makes the call on a thread of its own and stops waiting for it when it likes, by
 * {@code Future.get} with a time-out, say: the call goes on, and ends on that thread once the
 * servers are back.
 */
public final class ToviTableTools {
  static {
    System.loadLibrary("tovi");
  }

  private ToviTableTools() {}

  /** Buffers the rows; with shouldFlush sends them, and with shouldBlock as well waits. */
  public static native int PutOrDeleteRPC(long clntPtr, long filePtr, ToviPut[] putArray,
      boolean shouldBlock, boolean shouldFlush, boolean isRowMut);

  /**
   * Applies putObj to row jkey if the column holds jvalue; putObj.status is 1 when it did, and is
   * left as it was when the column did not hold jvalue. The put is sent at once and calls nothing
   * back: a putObj of type PUT_WITH_CALLBACK takes its cells from qualifier and value, but its
   * done() is never called.
   */
  public static native int CheckAndPutOrDeleteRPC(long clntPtr, long filePtr, byte[] jkey,
      boolean useCf, int familyid, byte[] jcolumn, byte[] jvalue, ToviPut putObj,
      boolean shouldFlush);

  /** Sends every buffered put of the table and waits until none is in flight. */
  public static native int FlushPuts(long clntPtr, long filePtr);

  /** Fills the result of each get object; getArray holds ToviGet objects. */
  public static native int GetRPC(long clntPtr, long filePtr, Object[] getArray,
      boolean shouldFlush);

  /** Frees the memory that a get's results live in (ToviGet.arenaAddr). */
  public static native int FreeArena(long clntPtr, long filePtr, long arenaPtr);

  /** A scanner handle for a ToviScan object, or 0. */
  public static native long GetScanner(long clntPtr, long filePtr, Object scanObj);

  /**
   * Fills up to numRows result objects with the next rows, in order, and leaves the others as they
   * were. Returns 0 or an error, not the number of rows: clear the results first (bbuf null, say)
   * and count those filled. None filled with 0 means that the scan is over. The rows' bytes stay
   * valid until the next call on the scanner.
   */
  public static native int ScanNext(long clntPtr, long filePtr, long scannerPtr, int numRows,
      ToviResult[] resultsArray);

  /** Releases the reply buffer that the rows of earlier ScanNext calls lived in. */
  public static native int ScannerClearOldBuffer(long clntPtr, long filePtr, long scannerPtr);

  public static native int ScannerClose(long clntPtr, long filePtr, long scannerPtr);

  /** Adds the deltas of a ToviIncrement to its columns and writes back their new values. */
  public static native int IncrementRPC(long clntPtr, long filePtr, Object incrObj,
      boolean shouldFlush);

  /** Appends the cells' bytes; with needResult writes each cell's new value back. */
  public static native int AppendRPC(long clntPtr, long filePtr, ToviPut putObj,
      boolean needResult, boolean shouldFlush);

  /** The serialized schema when it is newer than version, else null. */
  public static native byte[] GetSchema(long clntPtr, long filePtr, long version);

  public static native String GetColumnFamilyName(long clntPtr, long filePtr, int id,
      Object errorValue);

  public static native int GetColumnFamilyId(long clntPtr, long filePtr, String jcfname,
      Object errorValue);

  /** A bulk loader handle for the table, or 0. */
  public static native long GetBulkLoader(long clntPtr, long filePtr);

  /** Appends rows in strictly ascending key order. */
  public static native int BulkLoaderAppend(long clntPtr, long filePtr, long bulkLoaderPtr,
      ToviPut[] putArray);

  /** Finishes the load and frees the loader; the load's result. */
  public static native int BulkLoaderClose(long clntPtr, long filePtr, long bulkLoaderPtr);
}
