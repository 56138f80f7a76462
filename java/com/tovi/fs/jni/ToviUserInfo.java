package com.tovi.fs.jni;

/** The user whom a call is made for. */
public class ToviUserInfo {
  private String userName;
  private boolean impersonated;
  private int userId = -1;
  private int[] groupIds;

  public ToviUserInfo(String userName, boolean impersonated) {
    this.userName = userName;
    this.impersonated = impersonated;
  }

  public ToviUserInfo(int userId, int[] groupIds) {
    this.userId = userId;
    this.groupIds = groupIds;
    this.impersonated = true;
  }

  public boolean IsImpersonatedUser() {
    return impersonated;
  }

  public int GetUserID() {
    return userId;
  }

  public void SetUserID(int userId) {
    this.userId = userId;
  }

  public int[] GetGroupIDList() {
    return groupIds;
  }

  public void SetGroupIDList(int[] groupIds) {
    this.groupIds = groupIds;
  }
}
