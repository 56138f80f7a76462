package com.tovi.fs.jni;

/**
 * A range of rows to scan, from startRow up to but not including stopRow. An empty stopRow scans to
 * the end of the table, and a stopRow equal to a non-empty startRow scans that one row.
 */
public class ToviScan {
  public ToviRowConstraint rowConstraint;
  public int batch;
  public int caching;
  public byte[] stopRow;
  public byte[] filter;
  /** Sends buffered puts of the range before the scan starts. */
  public boolean shouldFlush;
  public byte[] startRow;
}
