package com.tovi.fs.jni;

/**
 * One row to put or delete. The natives read its fields and write status, rowTimeStamp and next;
 * a buffered put of type PUT_WITH_CALLBACK is told its flush's result through done(). A put of
 * type PUT or PUT_WITH_CALLBACK without cells is passed over: nothing is stored, and done() is not
 * called.
 */
public class ToviPut {
  /** Cells from serializedKeyValue. */
  public static final byte PUT = 0;
  /**
   * Cells from qualifier and value, with done() called once the flush has finished; not by a
   * conditional put, which is not buffered and calls nothing back.
   */
  public static final byte PUT_WITH_CALLBACK = 1;
  /** Deletes the whole row at rowTimeStamp; 18 does the same. */
  public static final byte DELETE_ROW = 17;
  /** Deletes columns named in serializedKeyValue, or exact versions with deleteColumn. */
  public static final byte DELETE_COLUMNS = 20;
  /** Deletes columns named in qualifier. */
  public static final byte DELETE_QUALIFIERS = 24;

  public byte[] key;
  public int[] families;
  public int[] cellsPerFamily;
  /** The key, column name and value bytes of the row. */
  public long rowTotalBytes;
  public int numFamilies;
  public int numCells;
  /**
   * The flush's result when done() runs, written into this put alone: the puts that follow it
   * through next share that result, but their own status is not written. 1 after a check-and-put
   * that was carried out.
   */
  public int status;
  public byte type;
  public long rowTimeStamp;
  /** The next put whose flush's result is this one's; null for the last of the chain. */
  public ToviPut next;
  public byte[] tableUuid;
  /** All cells of the first family with cells, then those of the next. */
  public ToviKeyValue[] keyvals;

  /**
   * Called on a writer thread when the flush that carried this put has finished, on the first put
   * of the chain alone: its status is the result of every put that next leads to.
   */
  public void done() {}
}
