package com.tovi.security;

/** The security layer of the process. */
public class JNISecurity {
  /** Receives the error code of a native that returns an array. */
  public static class MutableErr {
    public int value;

    public void SetValue(int value) {
      this.value = value;
    }
  }
}
