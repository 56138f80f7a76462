package com.tovi.test;

import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.ToviClient;
import java.io.IOException;

/** Tables of the test cluster, made and changed through its control commands. */
public final class Tables {
  private Tables() {}

  /** Makes a table at `path` with the families named, which get the ids 1, 2, ... */
  public static void make(String path, String... families)
      throws IOException, InterruptedException {
    Cluster.control("make-table", "path=" + path);
    for (String family : families) {
      Cluster.control("add-family", "path=" + path, "name=" + family);
    }
  }

  /** Moves the keys from `key` on to a new tablet in another container. */
  public static void split(String path, String key) throws IOException, InterruptedException {
    Cluster.control("split-tablet", "path=" + path, "key=" + key);
  }

  /** Opens the table for the data natives; its handle. */
  public static long open(ToviClient natives, long client, String path) throws IOException {
    ErrorValue error = new ErrorValue();
    long table = natives.opentable(client, path, error, null);
    if (table == 0) {
      throw new IOException("opentable " + path + ": " + error.error);
    }
    return table;
  }
}
