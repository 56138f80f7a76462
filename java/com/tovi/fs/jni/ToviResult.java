package com.tovi.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row read, whose bytes stay in the library's memory: bbuf is a direct buffer over them, and
 * the offsets and lengths index it.
 *
 * <p>ScanNext fills every field: bbuf holds the row's key, keyLength bytes, then its cells, and the
 * offsets count from the key's start. GetRPC fills every field but keyLength, which it leaves as it
 * was: its bbuf holds the cells alone, and the offsets count from their start. A result that a scan
 * filled before keeps that row's keyLength through a get. A row that a get does not find leaves
 * the whole result as it was.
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
