package com.tovi.fs.jni;

/**
 * The file system of one cluster, through the native library.
 *
 * <p>The natives may be called from any number of threads at once, also on one client handle and
 * on one file handle, with these limits:
 *
 * <ul>
 *   <li>{@link #init} runs the start-up once, whichever thread calls it first; the others wait for
 *       it.
 *   <li>{@link #CloseClient} must not run while another thread uses the client handle or a handle
 *       that it gave, and none of them may be used after it.
 *   <li>{@link #closeFile} must not run while another thread uses the same file or table handle.
 *   <li>The identity that a native sets from its {@code userInfo} stays with the calling thread:
 *       a native without one acts for whoever the last such native on that thread named, or for
 *       the process.
 * </ul>
 *
 * <p>Writes are buffered. They are on the servers once {@link #flushJniBuffers}, {@link
 * #closeFile}, or {@link #writeRPC} with {@code flushToServer}, has returned 0; {@link
 * #CloseClient} sends and waits for what the client's open files and tables still hold. The
 * library does nothing when the JVM ends, by {@code System.exit}, by returning from {@code main},
 * by {@code Runtime.halt} or by an uncaught exception: what is not yet on the servers is lost.
 *
 * <p>The library's threads stay with the process that started it. In a process forked from that
 * one, {@code init} returns -95 (ENOTSUP) and {@code OpenClient} 0, and the parent's handles are
 * not to be used.
 */
public class ToviClient {
  static {
    System.loadLibrary("tovi");
  }

  /** Starts the library; 0, a start-up error, or 1 when the classes below are not all there. */
  public static native int init(int memPoolSize, String allTrace, boolean disableLocalIO,
      boolean aggregateWrites, int numWriterThreads, Object jniusername, int rpcTimeout,
      int dbPutThresholdMB, int dbPutThresholdSec, int dbPutBufSize, int slowOpsThreshold,
      int blQueueSizeMB, int blFlags);

  public static native void cleanup();

  /** Fills a ToviUserInfo with the identity that requests for it carry. */
  public static native int GetUserInfo(Object userInfo);

  public static native int initSpoofedUser(String spoofedUser, int spoofedUid,
      String spoofedGroup, int spoofedGid);

  public static native int getNumRAPages();

  public static native int getNumAvailRAPages();

  /** A client handle, or 0. `ips` are packed DUDA addresses. */
  public native long OpenClient(String cluster, long[] ips, String auth, boolean dontCache);

  public native void CloseClient(long clntPtr);

  /** The connect string of the cluster's coordination service, or null. */
  public static native String getZkConnectString(long clntPtr, boolean cached);

  /** The cluster's disk space, or null. */
  public native JNIFsStatus getStatus(long clntPtr);

  /** An open regular file, or null with the error in `errorValue`. */
  public native InodeAttributes open(long clntPtr, String path, int read_write, Object errorValue,
      Object userInfo);

  public native InodeAttributes openFid(long clntPtr, String pfidname, String filename,
      long[] ipsArr, Object errorValue, Object userInfo);

  public native InodeAttributes openFidWithParams(long clntPtr, String fidname, long[] ipsArr,
      long chunkSize, long fileSize, Object errorValue, Object userInfo);

  /** Refreshes `inoAttr` from the open file; its size, or -1. */
  public static native long getAttrs(long clntPtr, long filePtr, Object inoAttr);

  /**
   * Reads into the pages. The byte count; at the end of the file its complement; 2147483647 on
   * failure. Pages that cannot take the bytes, read-only ones among them, are refused before any
   * is written, with error 22. A null page ends the read: the count is that of the bytes read into
   * the pages before it, and a null first page reads nothing and returns 0.
   */
  public static native int readRPC(long clntPtr, long filePtr, Page[] pageArray,
      long intendReadTillOffset, Object sFid, String pFidStr, long[] ipsArr, String file,
      Object errorValue, Object iattr);

  /** Buffers the pages' data; the file's write error, or a negative error. */
  public static native int writeRPC(long clntPtr, long filePtr, Page[] pageArray, long flushToPos,
      boolean flushToServer, Object userInfo);

  /** Writes out the buffers up to `flushToPos` (0 for all) and waits; the file's write error. */
  public static native int flushJniBuffers(long clntPtr, long filePtr, long flushToPos);

  /** Type 0 tells the servers that the range (`count` 0: to the end) is no longer needed. */
  public static native int adviseFile(long clntPtr, long filePtr, int type, long offset,
      long count);

  /** Writes out the buffers and ends the handle; the file's write error. */
  public static native int closeFile(long clntPtr, long filePtr);

  /**
   * Creates a regular file, and its directory with `createParent`; an open handle, or 0. An
   * existing file is opened again with `append` or `overwrite`, with 17 in `errorValue`.
   */
  public native long create(long cptr, String path, int mask, int mode, boolean create,
      boolean append, boolean overwrite, short replication, long blockSize, boolean createParent,
      Object errorValue, Object userInfo);

  /** Makes a directory; 0, or the error, which is also in `errorValue`. */
  public native int mkdirs(long clntPtr, String path, int mask, int mode, boolean compress,
      long chunkSize, Object errorValue, boolean needFid, boolean createParent, Object userInfo);

  /** Makes the link `src` to `target`; a failure is only in `errorValue`. */
  public native void createSymlink(long clntPtr, String target, String src, boolean createParent,
      int mask, int mode, long chunkSize, Object errorValue, Object userInfo);

  /** Removes a file or link, or a directory: empty, or with all in it when `recursive`. */
  public native int remove(long clntPtr, String path, boolean recursive, Object errorValue,
      Object userInfo);

  /** Moves `src` to `dst`, or into `dst` when that is a directory. */
  public native int rename(long clntPtr, String src, String dst, Object errorValue,
      Object userInfo);

  /** The target of a symbolic link, or null. */
  public native String readlink(long clntPtr, String path, Object errorValue);

  /** Changes what `mask` selects; with bit 0x400 `path` is a file id. */
  public native int setattr(long clntPtr, String path, int mask, String user, String group,
      long mtime, long atime, int mode, short replication, boolean canCompress,
      String compressionName, long chunkSize, boolean wireSecurityEnabled, Object errorValue,
      Object userInfo);

  /** The attributes of a path, not following a final link; null with the error. */
  public native JNIFileStatus getattr(long clntPtr, String path, boolean needSlashTovi,
      String authority, Object errorValue, Object userInfo);

  /** Every entry of a directory, in the server's order; null with the error. */
  public native JNIFileStatus[] readdirplus(long clntPtr, String path, boolean showVols,
      boolean needSlashTovi, boolean showHidden, String authority, Object errorValue,
      Object userInfo);

  /** A KvList of the keys from `start` to `end`, either of them empty for no bound; or null. */
  public native byte[] scanKV(long clntPtr, String path, byte[] start, byte[] end, int maxkeys,
      Object errorValue);

  /** One page of a scan, as a KvstoreScanResponse; or null. */
  public native byte[] scankvgivenfid(long clntPtr, byte[] jfid, byte[] jstkey, byte[] jenkey,
      Object errorValue);

  /** Creates `filename`, which may hold directories, below the directory `pfidname`. */
  public native long createFid(long clntPtr, String pfidname, String filename, int mask, int mode,
      long chunkSize, Object errorValue, Object userInfo);

  /** Makes the directories of `dirname` below `pfidname`; the id of the last, or null. */
  public native String mkdirsFid(long clntPtr, String pfidname, String dirname, int mask,
      int mode, boolean compress, long chunkSize, Object errorValue, Object userInfo);

  /** Removes `dirname` below `pfidname` with all in it, or without a name empties `pfidname`. */
  public native int removeFid(long clntPtr, String pfidname, String dirname, Object errorValue,
      Object userInfo);

  /** The path through the volumes' mount points of an object, or null. */
  public native String getPathFromFid(long clntPtr, String user, int pCid, int pCinum, int pUniq,
      Object userInfo);

  public native int mountVolume(long clntPtr, String vName, String mName, String user,
      Object userInfo, int mode);

  public native int unmountVolume(long clntPtr, String vName, String mName, String user, int pCid,
      int pCinum, int pUniq, Object userInfo);

  public native int createVolLink(long clntPtr, String volName, String volLink, boolean writeable,
      boolean hidden, Object userInfo);

  public native int deleteVolLink(long clntPtr, String volLink, Object userInfo);

  public native int createSnapshot(long clntPtr, String volName, int volId, int rootCid,
      String snapshot, boolean mirrorSnapshot, String user, Object userInfo);

  /** The packed addresses of a container's servers, or null. */
  public static native long[] getFidServers(long clntPtr, int cid);

  /** "host:port" of a container's master, or null. */
  public native String getServerForCid(long clntPtr, int cid, Object errorValue);

  /** The DUDA's ContainerLookupResponse for the containers, or null. */
  public native byte[] getContainerInfo(long clntPtr, int[] cidArray, Object errValue,
      Object userInfo);

  /**
   * Where each chunk piece of a byte range lives; null for a range past the end of the file, null
   * or an array cut short on failure.
   */
  public native JNIBlockLocation[] getBlockInfo(long clntPtr, String path, long start, long len,
      boolean usePrimaryFid, boolean needDiskBlocks, Object errorValue);

  // Tables. A failure is only in `errorValue`, as a positive number, and a result that is an
  // array or a string is then null. Messages cross as the bytes of one serialised message, and
  // `userInfo` may be null for the process's own user.

  /** An open table's handle, for closeFile; or 0. */
  public native long opentable(long clntPtr, String jpath, Object errorValue, Object userInfo);

  /**
   * Creates a table as `juser`, or as the caller when that is null, with a further tablet from
   * each of the ascending `jsplitKeys` on. With `needServerInfo`, "host:port" of the server that
   * holds it; else null.
   */
  public native String createtable(long clntPtr, String jpath, String juser, byte[] jattr,
      byte[] jaces, int mode, byte[][] jsplitKeys, boolean needServerInfo, Object errorValue,
      Object userInfo);

  /** A GetTableSchemaResponse with the attributes and access rules. */
  public native byte[] gettableattr(long clntPtr, String jtpath, Object errorValue,
      Object userInfo);

  public native void modifytableattr(long clntPtr, String jtpath, byte[] jattr, byte[] jaces,
      Object errorValue, Object userInfo);

  /**
   * A ColumnFamilyScanResponse: from the server with the access rules, else the schema that the
   * client holds, which may be none.
   */
  public native byte[] listcolumnfamily(long clntPtr, String jtpath, boolean wantAces,
      Object errorValue, Object userInfo);

  /** `jschfamily` is a ColumnFamilyAttr. */
  public native void createcolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jschfamily, Object errorValue, Object userInfo);

  public native void modifycolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jschfamily, Object errorValue, Object userInfo);

  public native void deletecolumnfamily(long clntPtr, String jtpath, String jcfname,
      Object errorValue, Object userInfo);

  /** A TabletLookupResponse of at most 50 tablets, from the one that holds `jstkey` on. */
  public native byte[] gettablets(long clntPtr, String jtpath, byte[] jstkey, Object errorValue,
      Object userInfo);

  /** A TableReplicaListResponse. */
  public native byte[] listtablereplicas(long clntPtr, String jtpath, boolean wantStats,
      boolean refreshNow, Object errorValue, Object userInfo);

  /** `jreplicadesc` is a TableReplicaDesc, here and below. */
  public native void addtablereplica(long clntPtr, String jtpath, byte[] jreplicadesc,
      Object errorValue, Object userInfo);

  public native void edittablereplica(long clntPtr, String jtpath, String jcname, String jrpath,
      boolean jallowallcfs, byte[] jreplicadesc, Object errorValue, Object userInfo);

  public native void removetablereplica(long clntPtr, String jtpath, byte[] jreplicadesc,
      Object errorValue, Object userInfo);

  /** A TableUpstreamListResponse. */
  public native byte[] listtableupstreams(long clntPtr, String jtpath, Object errorValue,
      Object userInfo);

  /** `jupstreamdesc` is a TableUpstreamDesc, here and below. */
  public native void addtableupstream(long clntPtr, String jtpath, byte[] jupstreamdesc,
      Object errorValue, Object userInfo);

  public native void removetableupstream(long clntPtr, String jtpath, byte[] jupstreamdesc,
      Object errorValue, Object userInfo);

  /** The KvstoreLookupResponse for a KvStoreKey, as the calling thread's user. */
  public native byte[] lookupkv(long clntPtr, String jpath, byte[] jkey, Object errorValue);

  // Tablets by their FID, "cid.cinum.uniq", as the calling thread's user. A failure is only in
  // the `error` of `errorValue`.

  /** Compacts a tablet; `comtype` is a ForcedCompactionType. */
  public native void packtableregion(long clntPtr, String fidname, int comtype,
      Object errorValue);

  public native void splittableregion(long clntPtr, String fidname,
      boolean ignoreRegionTooSmallError, Object errorValue);

  public native void mergetableregion(long clntPtr, String fidname, Object errorValue);

  /** A TabletStatResponse, or null. */
  public native byte[] tabletstat(long clntPtr, String fidname, Object errorValue);
}
