package com.tovi.fs.jni;

/** One row to read; GetRPC fills result and arenaAddr, which FreeArena releases. */
public class ToviGet {
  public ToviRowConstraint rowConstraint;
  public ToviResult result;
  public long arenaAddr;
  public byte[] filter;
  public byte[] key;
}
