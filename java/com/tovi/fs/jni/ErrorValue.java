package com.tovi.fs.jni;

/** What a failed native reports, beside its result. */
public class ErrorValue {
  public int error;
  public long fileptr;
  public String fid;
  public String trailpath;
}
