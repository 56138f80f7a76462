package com.tovi.test;

/** Loads the library, as the first use of the natives' class does, and ends. */
public final class LoadLibrary {
  public static void main(String[] args) throws ClassNotFoundException {
    Class.forName("com.tovi.fs.jni.ToviClient");
  }
}
