package com.tovi.fs.jni;

import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import com.tovi.test.RefusedArguments;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * An object of a look-alike class, of another role's class or of a subclass, given while no member
 * id is known, and then an object of the class itself: each case in a JVM of its own, where what the
 * first object taught the natives is all they know. A few JVMs run at once.
 *
 * <p>A JVM for each case takes long on a busy machine, so the cases are shared out among several
 * runs of this class: the system property tovi.share, "K/N", gives a run the K-th of N shares,
 * counted from 1. Without it a run takes them all.
 */
public class WhatComesFirstTest {
  /** The file that the cases read. */
  @BeforeClass
  public static void makeFile() throws Exception {
    Cluster.control("make-file", "path=/file", "mode=0666", "data=ten bytes!");
  }

  /** The cases of this run's share, in their order. */
  private static List<String> casesOfThisShare() {
    List<String> all = new ArrayList<>(RefusedArguments.cases());
    String share = System.getProperty("tovi.share");
    if (share == null) {
      return all;
    }
    String[] parts = share.split("/");
    int index = Integer.parseInt(parts[0]) - 1;
    int count = Integer.parseInt(parts[1]);
    assertTrue("share " + share, 0 <= index && index < count && count <= all.size());
    List<String> mine = new ArrayList<>();
    for (int i = index; i < all.size(); i += count) {
      mine.add(all.get(i));
    }
    return mine;
  }

  @Test
  public void whatComesFirstFixesNothing() throws Exception {
    ExecutorService jvms = Executors.newFixedThreadPool(4);
    try {
      Map<String, Future<String>> outputs = new LinkedHashMap<>();
      for (String name : casesOfThisShare()) {
        outputs.put(name, jvms.submit(() -> RefusedArguments.runInAnotherJvm(name)));
      }
      List<String> failures = new ArrayList<>();
      for (Map.Entry<String, Future<String>> entry : outputs.entrySet()) {
        String output;
        try {
          output = entry.getValue().get();
        } catch (ExecutionException failed) {
          output = failed.getCause().getMessage();
        }
        if (!ObjectArgumentsTest.ranCleanly(output, RefusedArguments.DONE)) {
          failures.add(entry.getKey() + ":\n" + output);
        }
      }
      assertTrue(failures.size() + " failed:\n" + String.join("\n", failures), failures.isEmpty());
    } finally {
      jvms.shutdownNow();
    }
  }
}
