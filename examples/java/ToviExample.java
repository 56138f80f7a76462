import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.InodeAttributes;
import com.tovi.fs.jni.Page;
import com.tovi.fs.jni.ToviClient;
import com.tovi.fs.jni.ToviGet;
import com.tovi.fs.jni.ToviKeyValue;
import com.tovi.fs.jni.ToviPut;
import com.tovi.fs.jni.ToviResult;
import com.tovi.fs.jni.ToviRowConstraint;
import com.tovi.fs.jni.ToviTableTools;
import com.tovi.security.JNISecurity;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.ArrayList;
import java.util.List;

/**
 * Writes a file into the default cluster of $TOVI_HOME and reads it back, puts a row into a new
 * table and reads that back, and removes them again. What it cannot do, it says, and ends with
 * status 1.
 *
 * <pre>
 *   java -Djava.library.path=DIR_OF_LIBTOVI -cp tovi.jar:tovi-example.jar ToviExample
 * </pre>
 */
public final class ToviExample {
  public static void main(String[] args) throws Exception {
    // The first cluster of the clusters file: a name, options, and the DUDAs as IPv4 address:port,
    // which is how the test cluster writes them.
    String[] words = firstCluster();
    // No trace level: the client's modules keep theirs, and an error still prints the trace. A
    // level such as "debug" prints each entry that it admits as it is made, after a note that
    // tracing is continuous and a header line.
    if (ToviClient.init(0, null, false, true, 2, null, 0, 0, 0, 0, 0, 0, 0) != 0) {
      fail("the library did not start");
    }
    List<Long> dudas = new ArrayList<>();
    for (String word : words) {
      // The cluster's security options are Java's to read and hand over, such as secure=true.
      int equals = word.indexOf('=');
      if (equals > 0) {
        JNISecurity.SetClusterOption(words[0], word.substring(0, equals), word.substring(equals + 1));
      }
      String[] parts = word.split("[.:]");
      if (parts.length == 5 && word.matches("[\\d.:]+")) {
        long ip = 0;
        for (int i = 0; i < 4; i++) {
          ip = ip << 8 | Integer.parseInt(parts[i]);
        }
        int port = Integer.parseInt(parts[4]);
        if (ip >= 1L << 32 || port > 65535) {
          fail("the DUDA " + word + " of cluster " + words[0] + " is no IPv4 address:port");
        }
        dudas.add(ip << 32 | port);
      }
    }
    JNISecurity.SetParsingDone();
    if (dudas.isEmpty()) {
      fail("cluster " + words[0] + " has no DUDA written as IPv4 address:port, the one form that "
          + "this example reads");
    }
    ToviClient fs = new ToviClient();
    long client = fs.OpenClient(words[0], dudas.stream().mapToLong(Long::longValue).toArray(),
        null, false);
    if (client == 0) {
      fail("no client for cluster " + words[0] + ": the library's trace above says why");
    }

    ErrorValue error = new ErrorValue();
    String path = "/example/hello.txt";
    long file = fs.create(client, path, 0, 0644, true, false, true, (short) 1, 0, true, error,
        null);
    if (file == 0) {
      throw new IllegalStateException("create failed with error " + error.error);
    }
    byte[] text = "Hello from Java".getBytes(StandardCharsets.UTF_8);
    Page page = new Page();
    page.allocateByteBuf(Page.SIZE, true, false);
    page.bbuf.put(0, text);
    page.validLen = text.length;
    check(ToviClient.writeRPC(client, file, new Page[] {page}, 0, false, null), "write");
    check(ToviClient.closeFile(client, file), "close");

    InodeAttributes attrs = fs.open(client, path, 0, error, null);
    if (attrs == null) {
      throw new IllegalStateException("open failed with error " + error.error);
    }
    page.validLen = Page.SIZE;
    // At the end of the file a read gives the complement of what it read.
    int read = ~ToviClient.readRPC(client, attrs.filePtr, new Page[] {page}, 0, null, null, null,
        null, error, attrs);
    byte[] back = new byte[read];
    page.bbuf.get(0, back);
    if (!Arrays.equals(back, text)) {
      throw new IllegalStateException("read back other bytes than were written");
    }
    System.out.println(path + " holds " + attrs.filesize + " bytes: "
        + new String(back, StandardCharsets.UTF_8));
    check(ToviClient.closeFile(client, attrs.filePtr), "close");
    page.releaseMemory(page.bbuf, false, false);

    greet(fs, client, "/example/greetings");

    check(fs.remove(client, "/example", true, error, null), "remove");
    // Once it is gone, its attributes are not found.
    boolean gone = fs.getattr(client, "/example", false, null, error, null) == null
        && error.error == 2;
    System.out.println("removed /example, with the file and the table in it: "
        + (gone ? "gone" : "still there!"));
    fs.CloseClient(client);
  }

  /** Makes a table with one column family, puts a row into it and reads the row back. */
  private static void greet(ToviClient fs, long client, String path) {
    ErrorValue error = new ErrorValue();
    // Empty attributes and access rules leave both to the cluster.
    byte[] none = new byte[0];
    fs.createtable(client, path, null, none, none, 0644, null, false, error, null);
    check(error.error, "createtable");
    fs.createcolumnfamily(client, path, "greeting", none, error, null);
    check(error.error, "createcolumnfamily");
    long table = fs.opentable(client, path, error, null);
    check(error.error, "opentable");
    int family = ToviTableTools.GetColumnFamilyId(client, table, "greeting", error);
    check(error.error, "GetColumnFamilyId");

    byte[] key = "en".getBytes(StandardCharsets.UTF_8);
    byte[] column = "text".getBytes(StandardCharsets.UTF_8);
    byte[] value = "Hello from a table".getBytes(StandardCharsets.UTF_8);
    // One cell, whose column name and value lie one after the other in one array.
    ToviKeyValue cell = new ToviKeyValue();
    cell.serializedKeyValue = new byte[column.length + value.length];
    System.arraycopy(column, 0, cell.serializedKeyValue, 0, column.length);
    System.arraycopy(value, 0, cell.serializedKeyValue, column.length, value.length);
    cell.columnLen = column.length;
    cell.valueOff = column.length;
    cell.valueLen = value.length;
    cell.firstCell = true;
    cell.lastCell = true;
    cell.timestamp = Long.MAX_VALUE;  // the server gives the version
    ToviPut put = new ToviPut();
    put.type = ToviPut.PUT;
    put.key = key;
    put.families = new int[] {family};
    put.cellsPerFamily = new int[] {1};
    put.numFamilies = 1;
    put.numCells = 1;
    put.keyvals = new ToviKeyValue[] {cell};
    put.rowTotalBytes = key.length + column.length + value.length;
    // Sent at once, and acknowledged before the call returns.
    check(ToviTableTools.PutOrDeleteRPC(client, table, new ToviPut[] {put}, true, true, false),
        "PutOrDeleteRPC");

    ToviGet get = new ToviGet();
    get.key = key;
    get.result = new ToviResult();
    get.rowConstraint = new ToviRowConstraint();
    get.rowConstraint.families = new int[] {family};
    get.rowConstraint.columnsPerFamily = new int[] {0};  // all columns of the family
    get.rowConstraint.columns = new byte[0][];
    get.rowConstraint.numFamilies = 1;
    check(ToviTableTools.GetRPC(client, table, new Object[] {get}, false), "GetRPC");
    ToviResult row = get.result;
    if (row.bbuf == null || row.valueLengths.length != 1) {
      throw new IllegalStateException("the row did not come back");
    }
    byte[] back = new byte[row.valueLengths[0]];
    row.bbuf.get(row.valueOffsets[0], back);
    if (!Arrays.equals(back, value)) {
      throw new IllegalStateException("read back another value than was put");
    }
    System.out.println(path + " holds row en: " + new String(back, StandardCharsets.UTF_8));
    check(ToviTableTools.FreeArena(client, table, get.arenaAddr), "FreeArena");
    check(ToviClient.closeFile(client, table), "close");
  }

  /** The words of the first line of the clusters file that is no comment. */
  private static String[] firstCluster() {
    // Where the library looks.
    String home = System.getenv("TOVI_HOME");
    Path conf = Path.of(home != null ? home : "/opt/tovi", "conf", "tovi-clusters.conf");
    if (!Files.exists(conf)) {
      fail((home != null ? "" : "TOVI_HOME is not set, and ") + "there is no " + conf
          + ": TOVI_HOME names the installation whose conf/tovi-clusters.conf lists the cluster");
    }
    try {
      for (String line : Files.readAllLines(conf)) {
        // An editor may begin the file with the byte order mark of UTF-8, which the library skips.
        String trimmed = line.replace("\uFEFF", "").trim();
        if (!trimmed.isEmpty() && !trimmed.startsWith("#")) {
          return trimmed.split("\\s+");
        }
      }
    } catch (IOException e) {
      fail(conf + " cannot be read: " + e);
    }
    fail(conf + " lists no cluster");
    return null;
  }

  private static void fail(String why) {
    System.err.println("ToviExample: " + why);
    System.exit(1);
  }

  private static void check(int result, String what) {
    if (result != 0) {
      throw new IllegalStateException(what + " failed with " + result);
    }
  }
}
