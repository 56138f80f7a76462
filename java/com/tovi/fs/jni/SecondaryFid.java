package com.tovi.fs.jni;

/** The chunk that a stream read from last, which spares its next read the lookup. */
public class SecondaryFid {
  public int cid;
  public int cinum;
  public int uniq;
  public long offset = -1;
}
