package com.tovi.test;

import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.ToviClient;
import com.tovi.fs.jni.ToviUserInfo;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * Gives the natives arguments that they refuse, in a JVM of its own whose output (the library's
 * trace among it) the caller reads: empty FID texts, and a user-info object of another class
 * before and after the right class is known.
 */
public final class RefusedArguments {
  public static final String DONE = "All refused.";
  /** What the refusals trace. */
  public static final List<String> TEXTS = List.of(
      "createFid failed, invalid fid, FID name length of 0",
      "createFid failed, invalid file, file name length of 0",
      "mkdirsFid failed, invalid fid, FID name length of 0",
      "mkdirsFid failed, invalid directory, directory name length of 0",
      "removeFid failed, invalid parent fid, FID name length of 0",
      "SetThreadUser: Unable to obtain IsImpersonatedUser",
      "SetThreadUser: Unable to obtain the ToviUserInfo class");

  /** Runs this class in another JVM, under the JNI check; all that it printed. */
  public static String runInAnotherJvm() throws IOException, InterruptedException {
    Process process = new ProcessBuilder(List.of(ProcessHandle.current().info().command().get(),
        "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
        "-cp", System.getProperty("java.class.path"), RefusedArguments.class.getName()))
        .redirectErrorStream(true).start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (process.waitFor() != 0) {
      throw new IOException("exit " + process.exitValue() + ":\n" + output);
    }
    return output;
  }

  private static void expect(boolean holds, String what) {
    if (!holds) {
      throw new AssertionError(what);
    }
  }

  public static void main(String[] args) throws Exception {
    ToviClient natives = new ToviClient();
    long client = Cluster.openClient(natives);
    for (String[] texts : new String[][] {{"", "f"}, {"1.2.3", ""}}) {
      ErrorValue error = new ErrorValue();
      expect(natives.createFid(client, texts[0], texts[1], 0, 0644, 0, error, null) == 0
          && error.error == 22, "createFid");
      error = new ErrorValue();
      expect(natives.mkdirsFid(client, texts[0], texts[1], 0, 0755, false, 0, error, null) == null
          && error.error == 22, "mkdirsFid");
    }
    ErrorValue error = new ErrorValue();
    expect(natives.removeFid(client, "", null, error, null) == 22 && error.error == 22,
        "removeFid");

    // The first user-info object lacks the method; the second has it; the third is not of its
    // class.
    for (Object userInfo : List.of(new Object(), new ToviUserInfo("anyone", false), "notauser")) {
      error = new ErrorValue();
      natives.open(client, "/missing", 0, error, userInfo);
      expect(error.error == (userInfo instanceof ToviUserInfo ? 2 : 1), "open " + userInfo);
    }
    System.out.println(DONE);
    System.exit(0);
  }
}
