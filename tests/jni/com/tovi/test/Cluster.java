package com.tovi.test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/** The test cluster that the JVM runs under, as its clusters file and control commands give it. */
public final class Cluster {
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
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    String answer = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (process.waitFor() != 0) {
      throw new IOException(String.join(" ", words) + ": " + answer);
    }
    return answer;
  }
}
