package com.tovi.fs.jni;

/** One cell of a put. */
public class ToviKeyValue {
  /** The column name and, for puts, the value, at the offsets below. */
  public byte[] serializedKeyValue;
  public int columnOff;
  public int valueOff;
  public int columnLen;
  public int valueLen;
  public byte[] value;
  public byte[] qualifier;
  /** The first value of its column: the column name is written before it. */
  public boolean firstCell;
  public boolean lastCell;
  /** Deletes the exact version rather than the column. */
  public boolean deleteColumn;
  public long timestamp;
}
