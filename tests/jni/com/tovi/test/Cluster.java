package com.tovi.test;

import com.tovi.fs.jni.ToviClient;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** The test cluster that the JVM runs under, as its clusters file and control commands give it. */
public final class Cluster {
  private static final List<String> JVM_ONLY = List.of("LD_PRELOAD", "ASAN_OPTIONS",
      "UBSAN_OPTIONS");
  public final String name;
  /** The DUDAs, each with its IPv4 address in the upper half and its port in the low 16 bits. */
  public final long[] dudas;

  private Cluster(String name, long[] dudas) {
    this.name = name;
    this.dudas = dudas;
  }

  public static Cluster current() throws IOException {
    Path conf = Path.of(System.getenv("TOVI_HOME"), "conf", "tovi-clusters.conf");
    String[] words = Files.readAllLines(conf).get(0).trim().split("\\s+");
    List<Long> dudas = new ArrayList<>();
    for (String word : words) {
      if (word.matches("\\d+\\.\\d+\\.\\d+\\.\\d+:\\d+")) {
        dudas.add(pack(word));
      }
    }
    return new Cluster(words[0], dudas.stream().mapToLong(Long::longValue).toArray());
  }

  static long pack(String hostPort) {
    String[] parts = hostPort.split("[.:]");
    long ip = 0;
    for (int i = 0; i < 4; i++) {
      ip = ip << 8 | Integer.parseInt(parts[i]);
    }
    return ip << 32 | Integer.parseInt(parts[4]);
  }

  /** Runs a control command and returns its answer. */
  public static String control(String... words) throws IOException, InterruptedException {
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("tovi.testcluster"));
    command.add("--control");
    command.addAll(List.of(words));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    // What run_java_test.sh preloads and sets for the JVM is not for the cluster's own program.
    builder.environment().keySet().removeAll(JVM_ONLY);
    Process process = builder.start();
    String answer = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (process.waitFor() != 0) {
      throw new IOException(String.join(" ", words) + ": " + answer);
    }
    return answer;
  }

  /** The value of `key` in the answer of a control command, or null. */
  public static String value(String answer, String key) {
    for (String word : answer.trim().split("\\s+")) {
      if (word.startsWith(key + "=")) {
        return word.substring(key.length() + 1);
      }
    }
    return null;
  }

  /** The recorded calls of a procedure ("28.22"), one answer line each, oldest first. */
  public static List<String> calls(String proc) throws IOException, InterruptedException {
    List<String> calls = new ArrayList<>();
    for (String line : control("calls", "proc=" + proc).split("\n")) {
      if (!line.isBlank()) {
        calls.add(line);
      }
    }
    return calls;
  }

  /** The bytes of a value in an answer, in which %XX stands for any byte. */
  public static byte[] bytes(String value) {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    for (int i = 0; i < value.length(); i++) {
      char c = value.charAt(i);
      if (c == '%') {
        bytes.write(Integer.parseInt(value.substring(i + 1, i + 3), 16));
        i += 2;
      } else {
        bytes.write(c);
      }
    }
    return bytes.toByteArray();
  }

  /** The uids of the recorded calls of a procedure ("28.21", say), in their order. */
  public static List<Integer> uids(String procedure) throws IOException, InterruptedException {
    List<Integer> uids = new ArrayList<>();
    Matcher m = Pattern.compile("(?m)^.*\\buid=(\\d+)").matcher(control("calls",
        "proc=" + procedure));
    while (m.find()) {
      uids.add(Integer.parseInt(m.group(1)));
    }
    return uids;
  }

  public static boolean exists(String path) throws IOException, InterruptedException {
    String answer = value(control("exists", "path=" + path), "exists");
    return "1".equals(answer) || "true".equals(answer);
  }

  /** The size of the file at `path`, as the server holds it. */
  public static long size(String path) throws IOException, InterruptedException {
    return Long.parseLong(value(control("stat", "path=" + path), "size"));
  }

  /**
   * Lets the process's user act for others, through its file in the proxy directory. For a JVM
   * with impersonation switched on in its environment, before the client opens.
   */
  public static void allowImpersonation() throws IOException {
    Path proxy = Path.of(System.getenv("TOVI_HOME"), "conf", "proxy");
    Files.createDirectories(proxy);
    Files.setPosixFilePermissions(proxy, PosixFilePermissions.fromString("rwxr-xr-x"));
    Files.createFile(proxy.resolve(System.getProperty("user.name")));
  }

  /** Starts the library and opens a client of this cluster; its handle. */
  public static long openClient(ToviClient natives) throws IOException {
    return openClient(natives, true);
  }

  /** Without `aggregateWrites` each buffered write goes to the servers in requests of its own. */
  public static long openClient(ToviClient natives, boolean aggregateWrites) throws IOException {
    int started =
        ToviClient.init(0, "error", false, aggregateWrites, 2, null, 0, 0, 0, 0, 0, 0, 0);
    if (started != 0) {
      throw new IOException("start-up failed with " + started);
    }
    Cluster cluster = current();
    long client = natives.OpenClient(cluster.name, cluster.dudas, null, false);
    if (client == 0) {
      throw new IOException("no client for " + cluster.name);
    }
    return client;
  }
}
