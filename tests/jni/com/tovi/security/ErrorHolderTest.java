package com.tovi.security;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.fs.jni.RpcNative;
import org.junit.Test;

/**
 * The code of a failure reaches every holder, of the natives' own class or of a subclass with a
 * SetValue of its own, whichever the process passes first: in a JVM of its own.
 */
public class ErrorHolderTest {
  private static final int EINVAL = 22;
  private static final byte[] NOT_AN_ENTRY = {'!', '!'};

  private static final class Counting extends JNISecurity.MutableErr {
    int calls;

    @Override
    public void SetValue(int value) {
      ++calls;
      super.SetValue(value);
    }
  }

  @Test
  public void aSubclassFirstAndThenThePlainClassAreBothTold() {
    assertTrue(RpcNative.init(0, null) > 0);
    Counting counting = new Counting();
    assertNull(JNISecurity.DecodeDataFromKeyFile(NOT_AN_ENTRY, counting));
    assertEquals(1, counting.calls);
    assertEquals(EINVAL, counting.value);

    JNISecurity.MutableErr plain = new JNISecurity.MutableErr();
    assertNull(JNISecurity.DecodeDataFromKeyFile(NOT_AN_ENTRY, plain));
    assertEquals(EINVAL, plain.value);
    assertNull(JNISecurity.DecodeDataFromKeyFile(NOT_AN_ENTRY, counting));
    assertEquals(2, counting.calls);
  }
}
