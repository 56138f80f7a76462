package com.tovi.security;

/**
 * Users and groups of the operating system. Failures raise SecurityException. The natives may be
 * called from any number of threads at once; {@link #setUID} changes the user of the whole
 * process.
 */
public class UnixUserGroupHelper {
  static {
    System.loadLibrary("tovi");
  }

  public native String getGroupname(int gid);

  public native int getGroupId(String group);

  public native String getLoggedinUsername();

  public native String getUsername(int uid);

  public native void setUID(String user);

  public native int[] getGroups(String user);

  public native int getUserId(String user);
}
