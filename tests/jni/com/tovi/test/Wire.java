package com.tovi.test;

import java.io.ByteArrayOutputStream;

/** Just enough of the message encoding to read a field of the bytes that a native returns. */
public final class Wire {
  private Wire() {}

  /** The bytes of length-delimited field `number`, or null. */
  public static byte[] bytesField(byte[] message, int number) {
    Object value = field(message, number);
    return value instanceof byte[] ? (byte[]) value : null;
  }

  /** The value of varint field `number`, or -1. */
  public static long varintField(byte[] message, int number) {
    Object value = field(message, number);
    return value instanceof Long ? (Long) value : -1;
  }

  /** How many times field `number` occurs. */
  public static int count(byte[] message, int number) {
    int[] found = {0};
    walk(message, number, value -> found[0]++);
    return found[0];
  }

  private static Object field(byte[] message, int number) {
    Object[] first = {null};
    walk(message, number, value -> {
      if (first[0] == null) {
        first[0] = value;
      }
    });
    return first[0];
  }

  private static void walk(byte[] message, int number,
      java.util.function.Consumer<Object> visit) {
    int[] at = {0};
    while (at[0] < message.length) {
      long tag = varint(message, at);
      int wireType = (int) (tag & 7);
      Object value;
      switch (wireType) {
        case 0:
          value = varint(message, at);
          break;
        case 1:
          at[0] += 8;
          value = null;
          break;
        case 2:
          int length = (int) varint(message, at);
          byte[] bytes = new byte[length];
          System.arraycopy(message, at[0], bytes, 0, length);
          at[0] += length;
          value = bytes;
          break;
        case 5:
          at[0] += 4;
          value = null;
          break;
        default:
          throw new IllegalArgumentException("wire type " + wireType);
      }
      if (tag >>> 3 == number) {
        visit.accept(value == null ? new Object() : value);
      }
    }
  }

  private static long varint(byte[] message, int[] at) {
    long value = 0;
    for (int shift = 0;; shift += 7) {
      byte b = message[at[0]++];
      value |= (long) (b & 0x7f) << shift;
      if (b >= 0) {
        return value;
      }
    }
  }

  /** A message of one varint field. */
  public static byte[] varintMessage(int number, long value) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    writeVarint(out, (long) number << 3);
    writeVarint(out, value);
    return out.toByteArray();
  }

  /** A message of one bytes field. */
  public static byte[] bytesMessage(int number, byte[] bytes) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    writeVarint(out, number << 3 | 2);
    writeVarint(out, bytes.length);
    out.writeBytes(bytes);
    return out.toByteArray();
  }

  /** A KvStoreKey that holds a variable-length key. */
  public static byte[] varKey(String key) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    writeVarint(out, 1 << 3);
    writeVarint(out, 3);
    writeVarint(out, 4 << 3 | 2);
    writeVarint(out, key.length());
    out.writeBytes(key.getBytes());
    return out.toByteArray();
  }

  private static void writeVarint(ByteArrayOutputStream out, long value) {
    while ((value & ~0x7fL) != 0) {
      out.write((int) (value & 0x7f) | 0x80);
      value >>>= 7;
    }
    out.write((int) value);
  }
}
