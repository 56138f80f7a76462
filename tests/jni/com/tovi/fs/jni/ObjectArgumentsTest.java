package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.ChildLoader;
import com.tovi.test.Cluster;
import com.tovi.test.PutRows;
import com.tovi.test.RefusedArguments;
import com.tovi.test.TableRows;
import com.tovi.test.Tables;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.concurrent.Callable;
import java.util.function.BiConsumer;
import java.util.regex.Pattern;
import org.junit.BeforeClass;
import org.junit.FixMethodOrder;
import org.junit.Test;
import org.junit.runners.MethodSorters;

/**
 * Objects of another class where the natives expect an error object, a user-info object, an
 * InodeAttributes or a secondary FID: refused as the natives' own failures, with nothing thrown and
 * no call into Java left with an exception pending (which the JNI check of this JVM reports); and
 * arrays of table objects with one that a native refuses, which it refuses before it acts on any.
 * The methods run in the order of their names: the first before any member id is known, the last
 * after the right objects fixed them.
 */
@FixMethodOrder(MethodSorters.NAME_ASCENDING)
public class ObjectArgumentsTest {
  private static final int READ_FAILED = Integer.MAX_VALUE;
  /** What the JNI check prints of misuse that it finds outside a native, at a line's start. */
  private static final Pattern JNI_WARNING = Pattern.compile("^WARNING: JNI", Pattern.MULTILINE);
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
    assertTrue(output, ranCleanly(output, RefusedArguments.DONE));
  }

  /**
   * Rows put by a program whose library classes only a class loader of its own knows: the
   * library's writer threads, which read the rows, never have to find a class by name.
   */
  @Test
  public void f_rowsArePutFromAClassLoaderOfTheirOwn() throws Exception {
    String output = ChildLoader.runInAnotherJvm();
    assertTrue(output, ranCleanly(output, ChildLoader.DONE));
  }

  /** What a refused call must have left as it was, checked after it. */
  private interface Untouched {
    void check() throws Exception;
  }

  /** A call that is refused for the second element of its array, and the code that it gets. */
  private record Refusal(String what, int code, Callable<Integer> call, Untouched untouched) {}

  private static final String ROWS = "/arrays";
  /** The bulk-loaded tables made so far, one for each case. */
  private static int loads;

  private static ToviPut row(String key) {
    return PutRows.put(key, 1, "c", "v", 1);
  }

  /** The rows of the table whose keys are `key`. */
  private static List<String> cellsOf(String path, String key) throws Exception {
    List<String> cells = new ArrayList<>(TablePutTest.cells(path));
    cells.removeIf(cell -> !cell.startsWith(key + "/"));
    return cells;
  }

  /** The next rows of a scanner that has given none yet are still the first two. */
  private static Refusal scanned(long table, String what, ToviResult second) {
    ToviScan scan = new ToviScan();
    scan.startRow = PutRows.bytes("");
    scan.stopRow = PutRows.bytes("");
    scan.rowConstraint = TableRows.constraint(1);
    long scanner = ToviTableTools.GetScanner(client, table, scan);
    assertNotEquals(0, scanner);
    ToviResult first = new ToviResult();
    return new Refusal("ScanNext: " + what, -22,
        () -> ToviTableTools.ScanNext(client, table, scanner, 2, new ToviResult[] {first, second}),
        () -> {
          assertNull(first.bbuf);
          ToviResult[] next = {new ToviResult(), new ToviResult()};
          assertEquals(0, ToviTableTools.ScanNext(client, table, scanner, 2, next));
          assertEquals("r0", TableRows.key(next[0]));
          assertEquals("r1", TableRows.key(next[1]));
          assertEquals(0, ToviTableTools.ScannerClose(client, table, scanner));
        });
  }

  /** The good row of the call is neither buffered nor sent. */
  private static Refusal put(long table, String what, int code, boolean mutation, ToviPut second) {
    String key = mutation ? "mutated" : "put " + what;
    ToviPut[] puts = {row(key), second};
    return new Refusal("PutOrDeleteRPC: " + what, code,
        () -> ToviTableTools.PutOrDeleteRPC(client, table, puts, true, true, mutation),
        () -> {
          assertEquals(0, ToviTableTools.FlushPuts(client, table));
          assertEquals(List.of(), cellsOf(ROWS, key));
        });
  }

  /** Neither the first get's arena address, which Java may still hold, nor its result is written. */
  private static Refusal got(long table, String what, Object second) {
    ToviGet first = new ToviGet();
    first.key = PutRows.bytes("r0");
    first.rowConstraint = TableRows.constraint(1);
    first.result = new ToviResult();
    first.arenaAddr = 42;
    return new Refusal("GetRPC: " + what, -22,
        () -> ToviTableTools.GetRPC(client, table, new Object[] {first, second}, true),
        () -> {
          assertEquals(42, first.arenaAddr);
          assertNull(first.result.bbuf);
        });
  }

  /** The loader has none of the call's rows: it takes the good one again, and loads it once. */
  private static Refusal loaded(String what, ToviPut second) throws Exception {
    String path = "/loaded" + ++loads;
    Tables.make(path, "f");
    long table = Tables.open(natives, client, path);
    long loader = ToviTableTools.GetBulkLoader(client, table);
    assertNotEquals(0, loader);
    return new Refusal("BulkLoaderAppend: " + what, 22,
        () -> ToviTableTools.BulkLoaderAppend(client, table, loader,
            new ToviPut[] {row("b0"), second}),
        () -> {
          assertEquals(0, ToviTableTools.BulkLoaderAppend(client, table, loader,
              new ToviPut[] {row("b0"), row("b1")}));
          assertEquals(0, ToviTableTools.BulkLoaderClose(client, table, loader));
          assertEquals(List.of("b0/1/c/1=v", "b1/1/c/1=v"),
              new ArrayList<>(new TreeSet<>(TablePutTest.cells(path))));
          assertEquals(0, ToviClient.closeFile(client, table));
        });
  }

  /**
   * A table native that takes an array checks every element before it acts on any: when it refuses
   * one, the rows before it are not taken from the scanner, nor buffered, nor loaded, and no object
   * of the call is written. A caller may then mend the element and make the same call again.
   */
  @Test
  public void g_aRefusedElementLeavesTheWholeCallUndone() throws Exception {
    Tables.make(ROWS, "f");
    TableRows.put(ROWS, "r0 1 c 1 v0", "r1 1 c 1 v1", "r2 1 c 1 v2");
    long table = Tables.open(natives, client, ROWS);
    ToviPut noKey = row("nokey");
    noKey.key = null;
    ToviPut tooLarge = row("large");
    tooLarge.rowTotalBytes = 1L << 31;
    ToviPut cellPastItsBytes = row("b9");
    cellPastItsBytes.keyvals[0].valueOff = 1 << 20;
    ToviGet noResult = new ToviGet();
    noResult.key = PutRows.bytes("r1");
    noResult.rowConstraint = TableRows.constraint(1);

    List<Refusal> refusals = List.of(
        scanned(table, "a null result", null),
        put(table, "a null put", 22, false, null),
        put(table, "a put without a key", 22, false, noKey),
        put(table, "a put too large to take", 7, false, tooLarge),
        put(table, "a null part of a row mutation", 22, true, null),
        got(table, "a null get", null),
        got(table, "a scan in place of a get", new ToviScan()),
        got(table, "a get without a result", noResult),
        loaded("a null row", null),
        loaded("a row without a key", noKey),
        loaded("a row whose cell lies past its bytes", cellPastItsBytes));
    List<String> failures = new ArrayList<>();
    for (Refusal refusal : refusals) {
      try {
        assertEquals(refusal.code(), (int) refusal.call().call());
        refusal.untouched().check();
      } catch (AssertionError failed) {
        failures.add(refusal.what() + ": " + failed.getMessage());
      }
    }
    assertEquals(0, ToviClient.closeFile(client, table));
    assertTrue(String.join("\n", failures), failures.isEmpty());
  }

  /** The JNI check of a JVM that printed `output` found nothing, and its program got to `done`. */
  static boolean ranCleanly(String output, String done) {
    return !output.contains("WARNING in native method")
        && !output.contains("FATAL ERROR in native method")
        && !JNI_WARNING.matcher(output).find()
        && output.contains(done);
  }

  /**
   * A read into a read-only buffer, a view of a page or a mapped file, is refused before a byte is
   * written; a write from one reads it as any other.
   */
  @Test
  public void e_readsIntoReadOnlyBuffersAreRefused() throws Exception {
    Path mapped = Files.createTempFile("page", ".bin");
    try (FileChannel channel = FileChannel.open(mapped, StandardOpenOption.READ,
        StandardOpenOption.WRITE)) {
      channel.write(ByteBuffer.allocate(Page.SIZE));
      MappedByteBuffer readOnlyMap = channel.map(FileChannel.MapMode.READ_ONLY, 0, Page.SIZE);
      withOpenFile(null, (file, page) -> {
        ByteBuffer own = page.bbuf;
        for (int i = 0; i < Page.SIZE; i++) {
          own.put(i, (byte) 0x55);
        }
        for (ByteBuffer readOnly : List.of(own.asReadOnlyBuffer(), readOnlyMap)) {
          page.bbuf = readOnly;
          ErrorValue error = new ErrorValue();
          assertEquals(READ_FAILED, ToviClient.readRPC(client, file.filePtr, new Page[] {page}, 0,
              null, null, null, null, error, null));
          assertEquals(22, error.error);
        }
        // A null first page ends the read before any page is looked at.
        page.bbuf = own.asReadOnlyBuffer();
        ErrorValue untouched = new ErrorValue();
        assertEquals(0, ToviClient.readRPC(client, file.filePtr, new Page[] {null, page}, 0, null,
            null, null, null, untouched, null));
        assertEquals(0, untouched.error);
        page.bbuf = own;
        for (int i = 0; i < Page.SIZE; i++) {
          assertEquals("byte " + i, (byte) 0x55, own.get(i));
        }
        assertEquals(0, readOnlyMap.get(0));

        // Reads into the page's own buffer go on as before.
        assertEquals(~DATA.length, ToviClient.readRPC(client, file.filePtr, new Page[] {page}, 0,
            null, null, null, null, new ErrorValue(), null));
        assertEquals(DATA[0], own.get(0));
      });
    } finally {
      Files.delete(mapped);
    }

    Cluster.control("make-file", "path=/fromReadOnly", "mode=0666");
    InodeAttributes written = natives.open(client, "/fromReadOnly", 1, new ErrorValue(), null);
    assertNotNull(written);
    Page page = page();
    ByteBuffer own = page.bbuf;
    own.put(0, DATA, 0, DATA.length);
    page.validLen = DATA.length;
    page.bbuf = own.asReadOnlyBuffer();
    assertEquals(0, ToviClient.writeRPC(client, written.filePtr, new Page[] {page}, 0, true, null));
    assertEquals(0, ToviClient.closeFile(client, written.filePtr));
    assertEquals(0, page.releaseMemory(own, false, false));
    assertEquals(DATA.length, Cluster.size("/fromReadOnly"));
  }

  /**
   * Puts `element` at `index` of `array` as memory access that Java does not check can, whatever
   * the array's type: the way an element that is no byte array gets into a byte[][].
   */
  private static void plant(Object[] array, int index, Object element) throws Exception {
    Class<?> unsafeClass = Class.forName("sun.misc.Unsafe");
    Field theUnsafe = unsafeClass.getDeclaredField("theUnsafe");
    theUnsafe.setAccessible(true);
    Object unsafe = theUnsafe.get(null);
    long base = (int) unsafeClass.getMethod("arrayBaseOffset", Class.class)
        .invoke(unsafe, array.getClass());
    long scale = (int) unsafeClass.getMethod("arrayIndexScale", Class.class)
        .invoke(unsafe, array.getClass());
    unsafeClass.getMethod("putObject", Object.class, long.class, Object.class)
        .invoke(unsafe, array, base + index * scale, element);
  }

  /**
   * A byte[][] that holds another object, the column names of a scan's, a get's and an
   * increment's row constraint and the split keys of a new table, is refused as the natives
   * refuse any column or key that they cannot read; the same calls with a byte array there work.
   */
  @Test
  public void h_byteArraysOfArraysWithAnotherObjectAreRefused() throws Exception {
    String path = "/columns";
    Tables.make(path, "f");
    TableRows.put(path, "r 1 c 1 v");
    long table = Tables.open(natives, client, path);
    ToviRowConstraint columns = TableRows.constraint(1, 1);
    columns.columnsPerFamily = new int[] {1};
    columns.numColumns = 1;
    columns.columns = new byte[1][];
    ToviScan scan = new ToviScan();
    scan.startRow = PutRows.bytes("");
    scan.stopRow = PutRows.bytes("");
    scan.rowConstraint = columns;
    ToviIncrement increment = new ToviIncrement();
    increment.key = PutRows.bytes("n");
    increment.deltas = new long[] {1};
    increment.rowConstraint = columns;
    byte[][] splitKeys = new byte[1][];

    for (boolean planted : new boolean[] {true, false}) {
      String what = planted ? "an int[] in a byte[][]" : "byte arrays only";
      plant(columns.columns, 0, planted ? new int[] {'c'} : PutRows.bytes("c"));
      plant(splitKeys, 0, planted ? new int[] {'m'} : PutRows.bytes("m"));

      long scanner = ToviTableTools.GetScanner(client, table, scan);
      assertEquals(what, planted, scanner == 0);
      if (!planted) {
        assertEquals(what, 0, ToviTableTools.ScannerClose(client, table, scanner));
      }
      ToviGet get = new ToviGet();
      get.key = PutRows.bytes("r");
      get.rowConstraint = columns;
      get.result = new ToviResult();
      assertEquals(what, planted ? -22 : 0,
          ToviTableTools.GetRPC(client, table, new Object[] {get}, false));
      if (!planted) {
        assertEquals(what, List.of("1:c@1=v"), TableRows.cells(get.result));
      }
      assertEquals(what, 0, ToviTableTools.FreeArena(client, table, get.arenaAddr));
      assertEquals(what, planted ? -22 : 0,
          ToviTableTools.IncrementRPC(client, table, increment, false));

      ErrorValue error = new ErrorValue();
      natives.createtable(client, planted ? "/notSplit" : "/split", null, new byte[0],
          new byte[0], 0644, splitKeys, false, error, null);
      assertEquals(what, planted ? 22 : 0, error.error);
    }
    assertEquals(1, Cluster.control("tablets", "path=/split").strip().split("\n").length - 1);
    assertEquals(0, ToviClient.closeFile(client, table));
  }
}
