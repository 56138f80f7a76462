package com.tovi.test;

import com.tovi.fs.jni.ToviClient;
import com.tovi.fs.jni.ToviGet;
import com.tovi.fs.jni.ToviPut;
import com.tovi.fs.jni.ToviResult;
import com.tovi.fs.jni.ToviTableTools;
import java.io.IOException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * A program whose library classes come from a class loader of its own, as in a server that loads
 * each application apart: the system class loader knows none of them, so a library thread that
 * had to find one by name would not. Its rows are put, sent by the library's writer threads, and
 * read back.
 *
 * <p>Run with this class alone on the class path; main takes the locations of the library's jar
 * and of this one.
 */
public final class ChildLoader {
  public static final String DONE = "Rows put from a class loader of its own.";

  /**
   * Runs the program in another JVM, under the JNI check, with nothing of the library on its class
   * path; all that it printed.
   */
  public static String runInAnotherJvm() throws Exception {
    String library = location(ToviClient.class);
    String tests = location(ChildLoader.class);
    List<String> command = List.of(ProcessHandle.current().info().command().get(),
        "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
        "-Dtovi.testcluster=" + System.getProperty("tovi.testcluster"),
        "-cp", new java.io.File(new java.net.URI(tests)).getPath(), ChildLoader.class.getName(),
        library, tests);
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (process.waitFor() != 0) {
      throw new IOException("exit " + process.exitValue() + ":\n" + output);
    }
    return output;
  }

  private static String location(Class<?> clazz) {
    return clazz.getProtectionDomain().getCodeSource().getLocation().toString();
  }

  public static void main(String[] args) throws Exception {
    // Only the platform's classes come from above: the library's and the program's are the
    // child's own.
    URL[] urls = {new URL(args[0]), new URL(args[1])};
    try (URLClassLoader child = new URLClassLoader(urls, ClassLoader.getPlatformClassLoader())) {
      Class<?> program = child.loadClass(Program.class.getName());
      if (program.getClassLoader() != child) {
        throw new AssertionError("the program came from " + program.getClassLoader());
      }
      try {
        program.getMethod("run").invoke(null);
      } catch (java.lang.reflect.InvocationTargetException failed) {
        failed.getCause().printStackTrace(System.out);
        System.exit(1);
      }
    }
    System.out.println(DONE);
    // The library's threads would keep the JVM running.
    System.exit(0);
  }

  /** What runs in the child class loader. */
  public static final class Program {
    public static void run() throws Exception {
      try {
        Class.forName(ToviPut.class.getName(), false, ClassLoader.getSystemClassLoader());
        throw new AssertionError("the system class loader knows the library's classes");
      } catch (ClassNotFoundException expected) {
        // As it must be.
      }
      ToviClient natives = new ToviClient();
      long client = Cluster.openClient(natives);
      String path = "/childLoader";
      Tables.make(path, "f");
      long table = Tables.open(natives, client, path);
      ToviPut[] puts = {PutRows.put("row", 1, "c", "value", 1)};
      check(0, ToviTableTools.PutOrDeleteRPC(client, table, puts, true, true, false), "put");
      check(0, ToviTableTools.FlushPuts(client, table), "FlushPuts");

      ToviGet get = new ToviGet();
      get.rowConstraint = TableRows.constraint(1);
      get.key = TableRows.bytes("row");
      get.result = new ToviResult();
      check(0, ToviTableTools.GetRPC(client, table, new Object[] {get}, false), "GetRPC");
      if (!List.of("1:c@1=value").equals(TableRows.cells(get.result))) {
        throw new AssertionError("the row's cells " + TableRows.cells(get.result));
      }
      check(0, ToviTableTools.FreeArena(client, table, get.arenaAddr), "FreeArena");
    }

    private static void check(long expected, long actual, String what) {
      if (expected != actual) {
        throw new AssertionError(what + ": expected " + expected + ", got " + actual);
      }
    }
  }
}
