package com.tovi.test;

/**
 * The library's clock, held still for as long as this is open, so that what the library keeps for
 * a few seconds, as a cached path, lasts however slow the machine, and a back-off costs no time:
 *
 * <pre>
 *   try (HeldClock held = HeldClock.hold()) {
 *     ...
 *   }
 * </pre>
 *
 * <p>Only the copy of the library that the tests which hold the clock load has these natives
 * (tests/jni/CMakeLists.txt). Calls that wait for a time do not end while it is held, and a pause
 * between two tries returns at once and moves it on.
 */
public final class HeldClock implements AutoCloseable {
  static {
    System.loadLibrary("tovi");
  }

  private HeldClock() {}

  /** Holds the clock where it stands, or where it was held already. */
  public static HeldClock hold() {
    holdClock();
    return new HeldClock();
  }

  /** Lets the clock go on from the system's time. */
  @Override
  public void close() {
    releaseClock();
  }

  private static native void holdClock();

  private static native void releaseClock();
}
