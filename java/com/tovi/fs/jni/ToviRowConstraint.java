package com.tovi.fs.jni;

/** Which families, columns, time stamps and versions of a row to read or increment. */
public class ToviRowConstraint {
  public int[] families;
  public int[] columnsPerFamily;
  /** All column names of the first family, then those of the next. */
  public byte[][] columns;
  public int numFamilies;
  public int numColumns;
  /** 0 for no lower bound. */
  public long minStamp;
  /** Long.MAX_VALUE for no upper bound. */
  public long maxStamp = Long.MAX_VALUE;
  public int maxVersions = 1;
}
