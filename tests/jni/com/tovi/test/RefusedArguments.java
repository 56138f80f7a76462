package com.tovi.test;

import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.InodeAttributes;
import com.tovi.fs.jni.Page;
import com.tovi.fs.jni.RpcNative;
import com.tovi.fs.jni.SecondaryFid;
import com.tovi.fs.jni.ToviClient;
import com.tovi.fs.jni.ToviGet;
import com.tovi.fs.jni.ToviIncrement;
import com.tovi.fs.jni.ToviResult;
import com.tovi.fs.jni.ToviScan;
import com.tovi.fs.jni.ToviTableTools;
import com.tovi.fs.jni.ToviUserInfo;
import java.io.IOException;
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;

/**
 * Gives the natives arguments that they refuse, in a JVM of its own whose output (the library's
 * trace among it) the caller reads: empty FID texts, and user-info objects of other classes.
 *
 * <p>Given the name of one of {@link #cases}, it runs that case alone: an object of a look-alike
 * class, of another role's class or of a subclass first, while no member id is known yet, and then
 * the class itself, which must work as if it had come first.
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
      "SetThreadUser: Unable to obtain the ToviUserInfo class");

  /** What readRPC returns when it cannot read. */
  private static final int READ_FAILED = Integer.MAX_VALUE;
  /** The file that the caller made, and its bytes. */
  private static final String FILE = "/file";
  private static final int FILE_LENGTH = 10;

  /** Runs this class in another JVM, under the JNI check; all that it printed. */
  public static String runInAnotherJvm(String... args) throws IOException, InterruptedException {
    List<String> command = new ArrayList<>(List.of(ProcessHandle.current().info().command().get(),
        "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
        "-Dtovi.testcluster=" + System.getProperty("tovi.testcluster"),
        "-cp", System.getProperty("java.class.path"), RefusedArguments.class.getName()));
    command.addAll(List.of(args));
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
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

  private static void expectEquals(long expected, long actual, String what) {
    expect(expected == actual, what + ": expected " + expected + ", got " + actual);
  }

  // Classes with members of the same names as those of the natives' own classes.

  /** An "error" field, but no "fileptr", and another field before it. */
  public static class PartlyAnError {
    public int before;
    public int error;
  }

  /** Every field of ErrorValue, in a class of its own. */
  public static class LikeAnError {
    public int error;
    public long fileptr;
    public String fid;
    public String trailpath;
  }

  public static class SubError extends ErrorValue {
    public long more;
  }

  public static class SubSecondaryFid extends SecondaryFid {
    public long more;
  }

  public static class SubInodeAttributes extends InodeAttributes {
    public long more;

    public SubInodeAttributes() {
      super(0, 0, 0, 0, 0, false, 0);
    }
  }

  /** Every member of ToviUserInfo, in a class of its own. */
  public static class LikeAUser {
    private String userName = "anyone";
    private int userId = -1;
    private int[] groupIds;

    public boolean IsImpersonatedUser() {
      return false;
    }

    public int GetUserID() {
      return userId;
    }

    public void SetUserID(int userId) {
      this.userId = userId;
    }

    public int[] GetGroupIDList() {
      return groupIds;
    }

    public void SetGroupIDList(int[] groupIds) {
      this.groupIds = groupIds;
    }
  }

  /** The method that is asked first, and nothing else. */
  public static class OnlyAsksIfImpersonated {
    public boolean IsImpersonatedUser() {
      return false;
    }
  }

  public static class SubUser extends ToviUserInfo {
    public long more;

    public SubUser() {
      super("anyone", false);
    }
  }

  public static class SubGet extends ToviGet {
    public long more;
  }

  public static class SubScan extends ToviScan {
    public long more;
  }

  public static class SubIncrement extends ToviIncrement {
    public long more;
  }

  /** The fields of a call object but its last, credsArray, after others. */
  public static class PartlyACall {
    public int before;
    public int alsoBefore;
    public long binding;
    public long context;
    public long peerIpPort;
    public int programId;
    public int procedureId;
    public boolean allowsImpersonation;
    public boolean isCrossClusterCall;
  }

  /** Every field of a call object, in a class of a server's own, some of them inherited. */
  public static class LikeACall extends PartlyACall {
    public byte[] credsArray;
  }

  public static class SubCall extends RpcNative.CallContext {
    public long more;
  }

  /** One case, in a JVM of its own. */
  private interface Case {
    void run() throws Exception;
  }

  /** The cases by name, each a look-alike or a subclass before the class itself. */
  private static final Map<String, Case> CASES = new LinkedHashMap<>();

  /** The names of the cases that main runs one of. */
  public static Set<String> cases() {
    return CASES.keySet();
  }

  static {
    CASES.put("an error object that is partly one, then an ErrorValue",
        () -> errorObjects(new PartlyAnError()));
    CASES.put("an error object that looks like one, then an ErrorValue",
        () -> errorObjects(new LikeAnError()));
    CASES.put("a subclass of ErrorValue, then an ErrorValue", () -> errorObjects(new SubError()));
    CASES.put("readRPC: an InodeAttributes as the secondary FID, then a SecondaryFid",
        () -> secondaryFids(new InodeAttributes(0, 0, 0, 0, 0, false, 0)));
    CASES.put("readRPC: a subclass of SecondaryFid, then a SecondaryFid",
        () -> secondaryFids(new SubSecondaryFid()));
    CASES.put("readRPC: a SecondaryFid as the attributes, then an InodeAttributes",
        () -> inodeAttributes(new SecondaryFid(), true));
    CASES.put("getAttrs: a SecondaryFid, then an InodeAttributes",
        () -> inodeAttributes(new SecondaryFid(), false));
    CASES.put("readRPC: a subclass of InodeAttributes, then an InodeAttributes",
        () -> inodeAttributes(new SubInodeAttributes(), true));
    CASES.put("getAttrs: a subclass of InodeAttributes, then an InodeAttributes",
        () -> inodeAttributes(new SubInodeAttributes(), false));
    CASES.put("GetUserInfo: a user that looks like one, then a ToviUserInfo",
        () -> userInfoLookedUp(new LikeAUser()));
    CASES.put("GetUserInfo: a subclass of ToviUserInfo, then a ToviUserInfo",
        () -> userInfoLookedUp(new SubUser()));
    CASES.put("open: a user that looks like one, then a ToviUserInfo",
        () -> userInfoActedFor(new LikeAUser()));
    CASES.put("open: a user that has only IsImpersonatedUser, then a ToviUserInfo",
        () -> userInfoActedFor(new OnlyAsksIfImpersonated()));
    CASES.put("open: a subclass of ToviUserInfo, then a ToviUserInfo",
        () -> userInfoActedFor(new SubUser()));
    CASES.put("GetScanner: a ToviGet, then a ToviScan", () -> scans(new ToviGet()));
    CASES.put("GetScanner: a ToviIncrement, then a ToviScan", () -> scans(new ToviIncrement()));
    CASES.put("GetScanner: a subclass of ToviScan, then a ToviScan", () -> scans(new SubScan()));
    CASES.put("GetRPC: a ToviScan, then a ToviGet", () -> gets(new ToviScan()));
    CASES.put("GetRPC: a subclass of ToviGet, then a ToviGet", () -> gets(new SubGet()));
    CASES.put("IncrementRPC: a ToviScan, then a ToviIncrement", () -> increments(new ToviScan()));
    CASES.put("IncrementRPC: a subclass of ToviIncrement, then a ToviIncrement",
        () -> increments(new SubIncrement()));
    CASES.put("waitForRequest: a call object that is partly one, then a CallContext",
        () -> calls(new PartlyACall()));
    CASES.put("waitForRequest: a call object of a class of its own, then a CallContext",
        () -> calls(new LikeACall()));
    CASES.put("waitForRequest: a subclass of CallContext, then a CallContext",
        () -> calls(new SubCall()));
  }

  private static boolean admitted(Object object, Class<?> role) {
    return role.isInstance(object);
  }

  private static ToviClient natives;
  private static long client;

  private static void errorObjects(Object first) throws Exception {
    boolean admitted = admitted(first, ErrorValue.class);
    expect(natives.open(client, "/missing", 0, first, null) == null, "open " + first);
    if (first instanceof PartlyAnError partly) {
      expect(partly.error == 0 && partly.before == 0, "the refused object was written");
    } else if (first instanceof LikeAnError like) {
      expect(like.error == 0 && like.fileptr == 0, "the refused object was written");
    } else {
      expectEquals(admitted ? 2 : 0, ((ErrorValue) first).error, "the subclass's error");
    }
    ErrorValue error = new ErrorValue();
    expect(natives.open(client, "/missing", 0, error, null) == null, "open");
    expectEquals(2, error.error, "error");
    expectEquals(0, error.fileptr, "fileptr");
  }

  private static Page page() {
    Page page = new Page();
    page.allocateByteBuf(Page.SIZE, false, false);
    page.validLen = Page.SIZE;
    return page;
  }

  /** Reads the file with `sfid` and `attrs`; the result of readRPC. */
  private static int read(Object sfid, Object attrs) {
    InodeAttributes file = natives.open(client, FILE, 0, new ErrorValue(), null);
    expect(file != null, "open " + FILE);
    Page page = page();
    try {
      return ToviClient.readRPC(client, file.filePtr, new Page[] {page}, 0, sfid, null, null,
          null, new ErrorValue(), attrs);
    } finally {
      expectEquals(0, page.releaseMemory(page.bbuf, false, false), "releaseMemory");
      expectEquals(0, ToviClient.closeFile(client, file.filePtr), "closeFile");
    }
  }

  private static void secondaryFids(Object first) {
    expectEquals(admitted(first, SecondaryFid.class) ? ~FILE_LENGTH : READ_FAILED,
        read(first, null), "readRPC with " + first);
    SecondaryFid sfid = new SecondaryFid();
    InodeAttributes attrs = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
    expectEquals(~FILE_LENGTH, read(sfid, attrs), "readRPC");
    expectAttributes(attrs);
  }

  /** What open says of the file, in `attrs`. */
  private static void expectAttributes(InodeAttributes attrs) {
    InodeAttributes file = natives.open(client, FILE, 0, new ErrorValue(), null);
    expect(file != null, "open " + FILE);
    expectEquals(0, ToviClient.closeFile(client, file.filePtr), "closeFile");
    expect(file.cid == attrs.cid && file.cinum == attrs.cinum && file.uniq == attrs.uniq,
        "fid " + attrs.cid + "." + attrs.cinum + "." + attrs.uniq);
    expectEquals(FILE_LENGTH, attrs.filesize, "filesize");
    expectEquals(file.chunksize, attrs.chunksize, "chunksize");
  }

  private static long getAttrs(Object attrs) {
    InodeAttributes file = natives.open(client, FILE, 0, new ErrorValue(), null);
    expect(file != null, "open " + FILE);
    try {
      return ToviClient.getAttrs(client, file.filePtr, attrs);
    } finally {
      expectEquals(0, ToviClient.closeFile(client, file.filePtr), "closeFile");
    }
  }

  private static void inodeAttributes(Object first, boolean byRead) {
    boolean admitted = admitted(first, InodeAttributes.class);
    if (byRead) {
      expectEquals(admitted ? ~FILE_LENGTH : READ_FAILED, read(null, first), "readRPC " + first);
    } else {
      expectEquals(admitted ? FILE_LENGTH : -1, getAttrs(first), "getAttrs " + first);
    }
    if (admitted) {
      expectAttributes((InodeAttributes) first);
    }
    InodeAttributes attrs = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
    if (byRead) {
      expectEquals(~FILE_LENGTH, read(null, attrs), "readRPC");
    } else {
      expectEquals(FILE_LENGTH, getAttrs(attrs), "getAttrs");
    }
    expectAttributes(attrs);
  }

  private static void userInfoLookedUp(Object first) {
    boolean admitted = admitted(first, ToviUserInfo.class);
    expectEquals(admitted ? 0 : -1, ToviClient.GetUserInfo(first), "GetUserInfo " + first);
    if (first instanceof LikeAUser like) {
      expectEquals(-1, like.GetUserID(), "the refused object's uid");
    }
    ToviUserInfo user = new ToviUserInfo("anyone", false);
    expectEquals(0, ToviClient.GetUserInfo(user), "GetUserInfo");
    expect(user.GetUserID() >= 0, "uid " + user.GetUserID());
  }

  private static void userInfoActedFor(Object first) {
    ErrorValue error = new ErrorValue();
    expect(natives.open(client, "/missing", 0, error, first) == null, "open " + first);
    expectEquals(admitted(first, ToviUserInfo.class) ? 2 : 1, error.error, "error " + first);
    error = new ErrorValue();
    expect(natives.open(client, "/missing", 0, error, new ToviUserInfo("anyone", false)) == null,
        "open");
    expectEquals(2, error.error, "error");
    InodeAttributes file = natives.open(client, FILE, 0, new ErrorValue(),
        new ToviUserInfo("anyone", false));
    expect(file != null, "open " + FILE);
    expectEquals(0, ToviClient.closeFile(client, file.filePtr), "closeFile");
  }

  /** A table of this JVM's own with the row "row" of one cell; its handle. */
  private static long table() throws Exception {
    String path = "/roles" + ProcessHandle.current().pid();
    Tables.make(path, "f");
    TableRows.put(path, "row 1 c 1 value");
    return Tables.open(natives, client, path);
  }

  private static void fillScan(ToviScan scan) {
    scan.startRow = TableRows.bytes("");
    scan.stopRow = TableRows.bytes("");
    scan.rowConstraint = TableRows.constraint(1);
  }

  private static void scans(Object first) throws Exception {
    long table = table();
    if (first instanceof ToviScan scan) {
      fillScan(scan);
    } else if (first instanceof ToviGet get) {
      get.rowConstraint = TableRows.constraint(1);
      get.key = TableRows.bytes("row");
    } else if (first instanceof ToviIncrement increment) {
      increment.rowConstraint = TableRows.constraint(1);
      increment.key = TableRows.bytes("row");
    }
    long scanner = ToviTableTools.GetScanner(client, table, first);
    expect((scanner != 0) == admitted(first, ToviScan.class), "GetScanner " + first);
    if (scanner != 0) {
      expectEquals(0, ToviTableTools.ScannerClose(client, table, scanner), "ScannerClose");
    }
    ToviScan scan = new ToviScan();
    fillScan(scan);
    scanner = ToviTableTools.GetScanner(client, table, scan);
    expect(scanner != 0, "GetScanner");
    ToviResult[] results = {new ToviResult(), new ToviResult()};
    expectEquals(0, ToviTableTools.ScanNext(client, table, scanner, 2, results), "ScanNext");
    expectEquals(3, results[0].keyLength, "the row's key");
    expectEquals(0, ToviTableTools.ScannerClose(client, table, scanner), "ScannerClose");
  }

  private static ToviGet fillGet(ToviGet get) {
    get.rowConstraint = TableRows.constraint(1);
    get.key = TableRows.bytes("row");
    get.result = new ToviResult();
    return get;
  }

  private static void gets(Object first) throws Exception {
    long table = table();
    if (first instanceof ToviGet get) {
      fillGet(get);
    } else if (first instanceof ToviScan scan) {
      fillScan(scan);
    }
    int got = ToviTableTools.GetRPC(client, table, new Object[] {first}, false);
    expectEquals(admitted(first, ToviGet.class) ? 0 : -22, got, "GetRPC " + first);
    if (got == 0) {
      expectEquals(0, ToviTableTools.FreeArena(client, table, ((ToviGet) first).arenaAddr),
          "FreeArena");
    }
    ToviGet get = fillGet(new ToviGet());
    expectEquals(0, ToviTableTools.GetRPC(client, table, new Object[] {get}, false), "GetRPC");
    expect(List.of("1:c@1=value").equals(TableRows.cells(get.result)),
        "the row's cells " + TableRows.cells(get.result));
    expectEquals(0, ToviTableTools.FreeArena(client, table, get.arenaAddr), "FreeArena");
  }

  private static ToviIncrement fillIncrement(ToviIncrement increment) {
    increment.key = TableRows.bytes("counted");
    increment.deltas = new long[] {5};
    increment.rowConstraint = TableRows.constraint(1, 1);
    increment.rowConstraint.columnsPerFamily = new int[] {1};
    increment.rowConstraint.numColumns = 1;
    increment.rowConstraint.columns = new byte[][] {TableRows.bytes("n")};
    return increment;
  }

  private static void increments(Object first) throws Exception {
    long table = table();
    long expected = 0;
    if (first instanceof ToviIncrement increment) {
      fillIncrement(increment);
      expected += 5;
    } else if (first instanceof ToviScan scan) {
      fillScan(scan);
    }
    expectEquals(admitted(first, ToviIncrement.class) ? 0 : -22,
        ToviTableTools.IncrementRPC(client, table, first, true), "IncrementRPC " + first);
    ToviIncrement increment = fillIncrement(new ToviIncrement());
    expectEquals(0, ToviTableTools.IncrementRPC(client, table, increment, true), "IncrementRPC");
    expectEquals(expected + 5, increment.newValues[0], "the counter");
  }

  private static final int PROGRAM = 5556;
  private static final int ECHO = 1;
  private static final int LOOPBACK = 0x7f000001;

  /** Whether `call` has every field of a call object, whatever its class. */
  private static boolean describesCalls(Object call) {
    for (Field field : RpcNative.CallContext.class.getFields()) {
      try {
        if (call.getClass().getField(field.getName()).getType() != field.getType()) {
          return false;
        }
      } catch (NoSuchFieldException missing) {
        return false;
      }
    }
    return true;
  }

  private static Object field(Object call, String name) throws ReflectiveOperationException {
    return call.getClass().getField(name).get(call);
  }

  private static void calls(Object first) throws Exception {
    int port = RpcNative.initAndExport(0, null, new int[] {PROGRAM});
    expect(port > 0, "port " + port);
    boolean taken = describesCalls(first);
    if (!taken) {
      try {
        expect(RpcNative.waitForRequest(first) == null, "waitForRequest " + first);
      } catch (NoSuchFieldError expected) {
        // It names what the class lacks.
        expect(expected.getMessage().contains("credsArray"), expected.toString());
      }
    }
    List<Object> calls = new ArrayList<>();
    if (taken) {
      calls.add(first);
    }
    calls.add(new RpcNative.CallContext());
    Thread server = new Thread(() -> {
      try {
        for (Object call : calls) {
          byte[] request = RpcNative.waitForRequest(call);
          if (request == null) {
            System.out.println("waitForRequest refused " + call);
            return;
          }
          RpcNative.sendReply((long) field(call, "binding"), (long) field(call, "context"),
              request);
        }
      } catch (ReflectiveOperationException failed) {
        failed.printStackTrace(System.out);
      }
    });
    server.setDaemon(true);
    server.start();
    long binding = RpcNative.createBindingFor(LOOPBACK, port, Cluster.current().name, 1);
    expect(binding != 0, "binding");
    for (int i = 0; i < calls.size(); i++) {
      byte[] request = {(byte) i, 7};
      // A call that no server thread takes is never answered.
      FutureTask<byte[]> sent =
          new FutureTask<>(() -> RpcNative.sendRequest(binding, PROGRAM, ECHO, request));
      Thread sender = new Thread(sent);
      sender.setDaemon(true);
      sender.start();
      byte[] reply = sent.get(20, TimeUnit.SECONDS);
      expect(reply != null && reply.length == 2 && reply[0] == i, "reply " + i);
      Object call = calls.get(i);
      expectEquals(PROGRAM, (int) field(call, "programId"), "programId " + call);
      expectEquals(ECHO, (int) field(call, "procedureId"), "procedureId " + call);
    }
    server.join(10_000);
  }

  public static void main(String[] args) throws Exception {
    // The cases of the RPC natives start the runtime themselves, as servers do: a client would
    // have started it without them.
    if (args.length == 0 || !args[0].startsWith("waitForRequest")) {
      natives = new ToviClient();
      client = Cluster.openClient(natives);
    }
    if (args.length > 0) {
      // The library's threads would keep a JVM that failed from ending.
      try {
        CASES.get(args[0]).run();
      } catch (Throwable failure) {
        failure.printStackTrace(System.out);
        System.exit(1);
      }
      System.out.println(DONE);
      System.exit(0);
    }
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

    // Neither a plain object nor a string is a ToviUserInfo; between them the right class.
    for (Object userInfo : List.of(new Object(), new ToviUserInfo("anyone", false), "notauser")) {
      error = new ErrorValue();
      natives.open(client, "/missing", 0, error, userInfo);
      expect(error.error == (userInfo instanceof ToviUserInfo ? 2 : 1), "open " + userInfo);
    }
    System.out.println(DONE);
    System.exit(0);
  }
}
