package com.tovi.test;

import org.junit.runner.JUnitCore;
import org.junit.runner.Result;
import org.junit.runner.notification.Failure;

/**
 * Runs the test classes that it is given. It ends the JVM only on failure: after a success the JVM
 * must exit by itself, which it does not while the library holds a thread that is not a daemon.
 */
public final class RunTests {
  public static void main(String[] args) throws ClassNotFoundException {
    Class<?>[] classes = new Class<?>[args.length];
    for (int i = 0; i < args.length; i++) {
      classes[i] = Class.forName(args[i]);
    }
    Result result = JUnitCore.runClasses(classes);
    for (Failure failure : result.getFailures()) {
      System.out.println(failure.toString());
      System.out.println(failure.getTrace());
    }
    System.out.println("Ran " + result.getRunCount() + " tests, " + result.getFailureCount()
        + " failed");
    if (!result.wasSuccessful()) {
      System.exit(1);
    }
  }
}
