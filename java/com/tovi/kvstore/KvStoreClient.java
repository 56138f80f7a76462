package com.tovi.kvstore;

/**
 * Key-value store files, through a file server. Ids and keys cross as serialised messages.
 *
 * <p>The natives may be called from any number of threads at once, but {@link #CloseClient} not
 * while another thread uses the handle, which must not be used after it.
 */
public class KvStoreClient {
  static {
    System.loadLibrary("tovi");
  }

  /** A client of the file server on this host; 0 on failure. */
  public native long OpenClient(String cluster);

  /** A client of the file server at the dotted address `fsH`; 0 on failure. */
  public native long OpenClientWithCid(String cluster, int rootCid, String fsH, int fsPort);

  public native void CloseClient(long clntPtr);

  public native int create(long cptr, String path, int mode, int keytype);

  public native int remove(long clntPtr, String path);

  /** The key type of the store whose FidMsg is `fid`; 0 on failure. */
  public native int gettype(long clntPtr, byte[] fid);

  /** The FidMsg of the file at `path`, or null. */
  public native byte[] lookup(long clntPtr, String path);

  public native void setNoDelete(long clntPtr, int cid, boolean val);
}
