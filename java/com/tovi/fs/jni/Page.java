package com.tovi.fs.jni;

import java.nio.ByteBuffer;

/**
 * One 8 KiB page of file data, over native memory. Pages may be made and released on any thread,
 * but one page by one thread at a time, and not while a read or write native has it.
 *
 * <p>A read from a file server on this host has the server write into a page of the pool in
 * place. If a try of that read goes unanswered, its connection lost for instance, the server may
 * still write there later, after the read has been tried again and has returned. Before
 * {@code ToviClient.readRPC} returns it therefore gives each such page a new {@link #bbuf}, with
 * the same capacity and bytes: a page of the pool, from read-ahead's share if the old one was, or
 * an ordinary page when there is none free. Take {@link #bbuf} from the page afresh after each
 * read. The old buffer is then no page's: {@link #releaseMemory} refuses it, its memory is never
 * used again, and a program that kept a reference to it may find the held request's bytes there
 * at any time.
 */
public class Page {
  public static final int SIZE = 8192;

  public boolean isCompressed;
  /** The page's buffer, which a read may replace (see above). */
  public ByteBuffer bbuf;
  /** The valid bytes: from validStart, validLen of them, at file offset pageId * SIZE. */
  public int validStart;
  public int validLen;
  public long pageId;

  /** Gives the page its buffer; whether that lies in the shared-memory pool. */
  public native boolean allocateByteBuf(int size, boolean inShm, boolean allocateForRA);

  /**
   * Gives back the buffer that allocateByteBuf, or a read in its place, gave a page, that very
   * object: 0, also for null, or -22 for any other buffer, views of that one among them, the one
   * that a read replaced, and one given back already, whose memory is left alone. The page goes
   * back to where it came from, whatever the flags say.
   */
  public native int releaseMemory(ByteBuffer bbuf, boolean inShm, boolean allocatedForRA);

  public native int decompress();
}
