package com.tovi.fs.jni;

/** The disk space of a cluster, in bytes. */
public class JNIFsStatus {
  public final long capacity;
  public final long used;
  public final long remaining;

  public JNIFsStatus(long capacity, long used, long remaining) {
    this.capacity = capacity;
    this.used = used;
    this.remaining = remaining;
  }
}
