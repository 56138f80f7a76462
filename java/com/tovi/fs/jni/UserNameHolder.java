package com.tovi.fs.jni;

/** Receives the name of the process's user at start-up. */
public class UserNameHolder {
  public String username;
}
