package com.tovi.fs.jni;

/** The attributes of one path. */
public class JNIFileStatus {
  public final long length;
  public final boolean isDirectory;
  public final boolean isTable;
  public final int replication;
  public final long blockSize;
  public final long modificationTime;
  public final long accessTime;
  public final short mode;
  public final String owner;
  public final String group;
  public final String authority;
  public final String symlink;
  public final String path;
  public final boolean canCompress;
  public final String compressionName;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final String volumeName;
  public final int volumeCid;
  public final int volumeCinum;
  public final int volumeUniq;
  public final int volumeLinkType;
  public final boolean wireSecurityEnabled;

  public JNIFileStatus(long length, boolean isDirectory, boolean isTable, int replication,
      long blockSize, long modificationTime, long accessTime, short mode, String owner,
      String group, String authority, String symlink, String path, boolean canCompress,
      String compressionName, int cid, int cinum, int uniq, String volumeName, int volumeCid,
      int volumeCinum, int volumeUniq, int volumeLinkType, boolean wireSecurityEnabled) {
    this.length = length;
    this.isDirectory = isDirectory;
    this.isTable = isTable;
    this.replication = replication;
    this.blockSize = blockSize;
    this.modificationTime = modificationTime;
    this.accessTime = accessTime;
    this.mode = mode;
    this.owner = owner;
    this.group = group;
    this.authority = authority;
    this.symlink = symlink;
    this.path = path;
    this.canCompress = canCompress;
    this.compressionName = compressionName;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.volumeName = volumeName;
    this.volumeCid = volumeCid;
    this.volumeCinum = volumeCinum;
    this.volumeUniq = volumeUniq;
    this.volumeLinkType = volumeLinkType;
    this.wireSecurityEnabled = wireSecurityEnabled;
  }
}
