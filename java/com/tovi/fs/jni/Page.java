package com.tovi.fs.jni;

import java.nio.ByteBuffer;

/**
 * One 8 KiB page of file data, over native memory. Pages may be made and released on any thread,
 * but one page by one thread at a time, and not while a read or write native has it.
 */
public class Page {
  public static final int SIZE = 8192;

  public boolean isCompressed;
  public ByteBuffer bbuf;
  /** The valid bytes: from validStart, validLen of them, at file offset pageId * SIZE. */
  public int validStart;
  public int validLen;
  public long pageId;

  /** Gives the page its buffer; whether that lies in the shared-memory pool. */
  public native boolean allocateByteBuf(int size, boolean inShm, boolean allocateForRA);

  /**
   * Gives back the buffer that allocateByteBuf gave a page, that very object: 0, also for null, or
   * -22 for any other buffer, views of that one among them, and for one given back already, whose
   * memory is left alone.
   */
  public native int releaseMemory(ByteBuffer bbuf, boolean inShm, boolean allocatedForRA);

  public native int decompress();
}
