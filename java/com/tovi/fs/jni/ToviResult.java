package com.tovi.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row read: the offsets and lengths index bbuf, which holds the key and the cells. The
 * natives fill every field.
 */
public class ToviResult {
  public int bufSize;
  public int keyLength;
  public int[] columnOffsets;
  public int[] columnLengths;
  public long[] timestamps;
  public int[] valueOffsets;
  public int[] valueLengths;
  public int[] cfIds;
  public int[] cellsPerFamily;
  public int[] versions;
  public ByteBuffer bbuf;
}
