package com.tovi.fs.jni;

/** Counters of one row to add to: one delta per column of the row constraint, in order. */
public class ToviIncrement {
  public ToviRowConstraint rowConstraint;
  public long[] deltas;
  /** Written: the columns' values after the increment. */
  public long[] newValues;
  /** Written: the time stamp that the server gave the increment. */
  public long timestamp;
  public byte[] key;
}
