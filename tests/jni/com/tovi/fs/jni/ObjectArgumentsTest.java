package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import com.tovi.test.RefusedArguments;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.function.BiConsumer;
import org.junit.BeforeClass;
import org.junit.FixMethodOrder;
import org.junit.Test;
import org.junit.runners.MethodSorters;

/**
 * Objects of another class where the natives expect an error object, a user-info object, an
 * InodeAttributes or a secondary FID: refused as the natives' own failures, with nothing thrown and
 * no call into Java left with an exception pending (which the JNI check of this JVM reports). The
 * methods run in the order of their names: the first before any member id is known, the last
 * after the right objects fixed them.
 */
@FixMethodOrder(MethodSorters.NAME_ASCENDING)
public class ObjectArgumentsTest {
  private static final int READ_FAILED = Integer.MAX_VALUE;
  private static final byte[] DATA = "ten bytes!".getBytes(StandardCharsets.US_ASCII);
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    Cluster.control("make-file", "path=/file", "mode=0666", "data=ten bytes!");
  }

  private static Page page() {
    Page page = new Page();
    page.allocateByteBuf(Page.SIZE, false, false);
    page.validLen = Page.SIZE;
    return page;
  }

  /** Every object argument of the wrong class, each where the right one would be used. */
  private static void refuseEveryWrongObject() {
    for (Object wrong : List.of(new Object(), "notauser", new int[1])) {
      String what = wrong.getClass().getName();
      // The error object: a failure that it cannot take is still a failure.
      assertNull(what, natives.open(client, "/missing", 0, wrong, null));
      assertEquals(what, 0, natives.createFid(client, "", "f", 0, 0644, 0, wrong, null));
      assertNull(what, natives.scanKV(client, "/missing", null, null, 1, wrong));
      assertEquals(what, 0, natives.opentable(client, "/missing", wrong, null));

      // The user-info object: the open fails with 1 and asks nothing of the servers; those
      // natives that keep the sign say -1.
      ErrorValue error = new ErrorValue();
      assertNull(what, natives.open(client, "/file", 0, error, wrong));
      assertEquals(what, 1, error.error);
      error = new ErrorValue();
      assertEquals(what, -1, natives.mkdirs(client, "/dir", 0, 0755, false, 0, error, false,
          false, wrong));
      assertEquals(what, -1, error.error);
      assertEquals(what, -1, ToviClient.GetUserInfo(wrong));

      withOpenFile(null, (file, page) -> {
        Page[] pages = {page};
        assertEquals(what, -1, ToviClient.writeRPC(client, file.filePtr, pages, 0, false, wrong));
        // InodeAttributes and the secondary FID: the read is refused before it is made.
        assertEquals(what, -1, ToviClient.getAttrs(client, file.filePtr, wrong));
        assertEquals(what, READ_FAILED, ToviClient.readRPC(client, file.filePtr, pages, 0, null,
            null, null, null, new ErrorValue(), wrong));
        assertEquals(what, READ_FAILED, ToviClient.readRPC(client, file.filePtr, pages, 0, wrong,
            null, null, null, new ErrorValue(), null));
        // A read that succeeds with an error object that cannot take the handle still reads.
        assertEquals(what, ~DATA.length, ToviClient.readRPC(client, file.filePtr, pages, 0, null,
            null, null, null, wrong, null));
        assertEquals(DATA[9], page.bbuf.get(9));
      });
    }
  }

  /** Runs `body` with /file open for `userInfo` and a page, and then releases both. */
  private static void withOpenFile(ToviUserInfo userInfo,
      BiConsumer<InodeAttributes, Page> body) {
    InodeAttributes file = natives.open(client, "/file", 0, new ErrorValue(), userInfo);
    assertNotNull(file);
    Page page = page();
    try {
      body.accept(file, page);
    } finally {
      page.releaseMemory(page.bbuf, false, false);
      assertEquals(0, ToviClient.closeFile(client, file.filePtr));
    }
  }

  @Test
  public void a_wrongObjectsBeforeAnyMemberIsKnown() {
    refuseEveryWrongObject();
  }

  @Test
  public void b_theRightObjectsStillWork() {
    ErrorValue error = new ErrorValue();
    assertNull(natives.open(client, "/missing", 0, error, new ToviUserInfo("anyone", false)));
    assertEquals(2, error.error);
    ToviUserInfo process = new ToviUserInfo("anyone", false);
    assertEquals(0, ToviClient.GetUserInfo(process));

    withOpenFile(process, (file, page) -> {
      SecondaryFid sfid = new SecondaryFid();
      InodeAttributes attrs = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
      ErrorValue readError = new ErrorValue();
      assertEquals(~DATA.length, ToviClient.readRPC(client, file.filePtr, new Page[] {page}, 0,
          sfid, null, null, null, readError, attrs));
      assertEquals(file.filePtr, readError.fileptr);
      assertEquals(DATA.length, attrs.filesize);
      assertEquals(DATA.length, ToviClient.getAttrs(client, file.filePtr, attrs));
    });
  }

  @Test
  public void c_wrongObjectsOnceTheMembersAreKnown() {
    refuseEveryWrongObject();
  }

  /**
   * What another JVM says when it is given empty FID texts and a user-info object of another
   * class: the texts of those refusals, and no warning of the JNI check.
   */
  @Test
  public void d_refusalsAreTracedAndTheCheckFindsNothing() throws Exception {
    String output = RefusedArguments.runInAnotherJvm();
    for (String text : RefusedArguments.TEXTS) {
      assertTrue(text + " in:\n" + output, output.contains(text));
    }
    assertFalse(output, output.contains("WARNING in native method"));
    assertFalse(output, output.contains("FATAL ERROR in native method"));
    assertTrue(output, output.contains(RefusedArguments.DONE));
  }
}
