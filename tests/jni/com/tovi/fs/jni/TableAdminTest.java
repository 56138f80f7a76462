package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.security.UnixUserGroupHelper;
import com.tovi.test.Cluster;
import com.tovi.test.Wire;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.BeforeClass;
import org.junit.Test;

/** Runs with impersonation switched on in the environment. */
public class TableAdminTest {
  private static final byte[] NONE = new byte[0];
  /** A length-delimited field that promises more bytes than follow. */
  private static final byte[] UNPARSABLE = {0x0a, 0x05, 0x01};

  private static ToviClient natives;
  private static long client;
  private static int nobody;

  /** A native called with an error object; its result, or null for none. */
  private interface Call {
    Object run(ErrorValue error);
  }

  @BeforeClass
  public static void openClient() throws Exception {
    Cluster.allowImpersonation();
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    nobody = new UnixUserGroupHelper().getUserId("nobody");
    Cluster.control("make-dir", "path=/admin");
  }

  /** Runs a native that should succeed, and returns its result. */
  private static Object ok(Call call) {
    ErrorValue error = new ErrorValue();
    // Only a failure writes the error object.
    error.error = -99;
    Object result = call.run(error);
    assertEquals(-99, error.error);
    return result;
  }

  /** Runs a native that should fail, and returns its error. */
  private static int failure(Call call) {
    ErrorValue error = new ErrorValue();
    Object result = call.run(error);
    assertTrue("result " + result, result == null || Long.valueOf(0).equals(result));
    return error.error;
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static byte[] concat(byte[]... parts) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (byte[] part : parts) {
      out.writeBytes(part);
    }
    return out.toByteArray();
  }

  private static String text(byte[] message, int... path) {
    for (int number : path) {
      message = Wire.bytesField(message, number);
    }
    return new String(message, StandardCharsets.UTF_8);
  }

  private static void create(String path, byte[][] splitKeys) {
    ok(e -> natives.createtable(client, path, null, NONE, NONE, 0644, splitKeys, false, e, null));
  }

  /** The table's tablets as the server holds them: fid, start, end and announced version. */
  private static List<String[]> tablets(String path) throws Exception {
    List<String[]> tablets = new ArrayList<>();
    for (String line : Cluster.control("tablets", "path=" + path).split("\n")) {
      if (!line.isBlank()) {
        tablets.add(new String[] {Cluster.value(line, "fid"), Cluster.value(line, "start"),
            Cluster.value(line, "end"), Cluster.value(line, "announced")});
      }
    }
    return tablets;
  }

  private static long count(String procedure) throws Exception {
    return Long.parseLong(Cluster.value(Cluster.control("count", "proc=" + procedure), "count"));
  }

  private static long refreshes() throws Exception {
    return count("35.17");
  }

  @Test
  public void aChangeOfAttributesReachesEveryTabletOfALargeTable() throws Exception {
    String path = "/admin/large";
    byte[][] keys = new byte[59][];
    for (int i = 0; i < keys.length; i++) {
      keys[i] = bytes(String.format("k%02d", i + 1));
    }
    String server = (String) ok(e -> natives.createtable(client, path, null, NONE, NONE, 0644,
        keys, true, e, null));
    assertTrue(server, server.matches("[^:]+:[0-9]+"));
    assertEquals(60, tablets(path).size());

    // At most 50 tablets a listing, from the one that holds the key on.
    byte[] first = (byte[]) ok(e -> natives.gettablets(client, path, NONE, e, null));
    assertEquals(50, Wire.count(first, 2));
    assertEquals(60, Wire.varintField(first, 4));
    byte[] rest = (byte[]) ok(e -> natives.gettablets(client, path, bytes("k50"), e, null));
    assertEquals(10, Wire.count(rest, 2));
    assertEquals("k50", text(rest, 2, 2));
    Cluster.control("fault", "proc=35.21", "do=fail", "value=13");
    assertEquals(13, failure(e -> natives.gettablets(client, path, NONE, e, null)));

    long before = refreshes();
    ok(e -> {
      natives.modifytableattr(client, path, Wire.varintMessage(1, 1), NONE, e, null);
      return null;
    });
    assertEquals(60, refreshes() - before);
    String version = Cluster.value(Cluster.control("schema", "path=" + path), "version");
    for (String[] tablet : tablets(path)) {
      assertEquals(tablet[1], version, tablet[3]);
    }
    byte[] attributes = (byte[]) ok(e -> natives.gettableattr(client, path, e, null));
    assertEquals(1, Wire.varintField(Wire.bytesField(attributes, 4), 1));
  }

  @Test
  public void tablesAreCreatedWholeOrInPieces() throws Exception {
    long connects = count("28.104");
    // Without keys in one piece; with an empty list of keys in pieces, named at the end.
    create("/admin/whole", null);
    assertEquals(connects, count("28.104"));
    create("/admin/pieces", new byte[0][]);
    assertEquals(connects + 1, count("28.104"));
    assertEquals(1, tablets("/admin/pieces").size());
    // No "host:port" unless asked.
    assertNull(ok(e -> natives.createtable(client, "/admin/quiet", null, NONE, NONE, 0644, null,
        false, e, null)));

    assertEquals(17, failure(e -> natives.createtable(client, "/admin/whole", null, NONE, NONE,
        0644, null, false, e, null)));
  }

  @Test
  public void tablesOpenByTheirPathAlone() throws Exception {
    create("/admin/open", null);
    long table = (Long) ok(e -> natives.opentable(client, "/admin/open", e, null));
    assertNotEquals(0, table);
    assertEquals(0, ToviClient.closeFile(client, table));

    Cluster.control("make-file", "path=/admin/file", "data=x");
    Cluster.control("make-symlink", "path=/admin/away", "target=/tovi/elsewhere/base");
    Object[][] cases = {
        {"/admin", 22, null},
        {"/admin/file", 22, null},
        {"/admin/none", 2, null},
        {"/admin/away/t", 136, "/tovi/elsewhere/base/t"},
    };
    for (Object[] c : cases) {
      ErrorValue error = new ErrorValue();
      assertEquals(0, natives.opentable(client, (String) c[0], error, null));
      assertEquals(c[0].toString(), c[1], error.error);
      assertEquals(c[0].toString(), c[2], error.trailpath);
      // The natives that open a table for one call report the same.
      error = new ErrorValue();
      assertNull(natives.listtableupstreams(client, (String) c[0], error, null));
      assertEquals(c[0].toString(), c[1], error.error);
      assertEquals(c[0].toString(), c[2], error.trailpath);
    }
  }

  @Test
  public void columnFamiliesAreMadeRenamedAndRemoved() throws Exception {
    String path = "/admin/families";
    create(path, null);
    ok(e -> {
      natives.createcolumnfamily(client, path, "cf", NONE, e, null);
      return null;
    });
    byte[] fromServer = (byte[]) ok(e -> natives.listcolumnfamily(client, path, true, e, null));
    assertEquals("cf", text(fromServer, 5, 1, 2));
    // The client's own copy is brought up to date first.
    byte[] held = (byte[]) ok(e -> natives.listcolumnfamily(client, path, false, e, null));
    assertEquals("cf", text(held, 5, 1, 2));

    byte[] renamed = Wire.bytesMessage(1, Wire.bytesMessage(2, bytes("cg")));
    ok(e -> {
      natives.modifycolumnfamily(client, path, "cf", renamed, e, null);
      return null;
    });
    held = (byte[]) ok(e -> natives.listcolumnfamily(client, path, false, e, null));
    assertEquals("cg", text(held, 5, 1, 2));

    ok(e -> {
      natives.deletecolumnfamily(client, path, "cg", e, null);
      return null;
    });
    fromServer = (byte[]) ok(e -> natives.listcolumnfamily(client, path, true, e, null));
    assertEquals(0, Wire.count(fromServer, 5));
    assertNotEquals(0, failure(e -> {
      natives.deletecolumnfamily(client, path, "cg", e, null);
      return null;
    }));
  }

  @Test
  public void replicasAndUpstreamsComeAndGo() throws Exception {
    String path = "/admin/peers";
    create(path, new byte[][] {bytes("m")});
    // TableReplicaDesc and TableUpstreamDesc both begin with the cluster and the table path.
    byte[] peer = concat(Wire.bytesMessage(1, bytes("other")), Wire.bytesMessage(2, bytes("/r")));

    long before = refreshes();
    ok(e -> {
      natives.addtablereplica(client, path, peer, e, null);
      return null;
    });
    assertEquals(before + 2, refreshes());
    ok(e -> {
      natives.edittablereplica(client, path, "other", "/r", false, Wire.varintMessage(5, 1), e,
          null);
      return null;
    });
    assertEquals(before + 4, refreshes());
    byte[] replicas = (byte[]) ok(e -> natives.listtablereplicas(client, path, true, false, e,
        null));
    assertEquals(1, Wire.count(replicas, 2));
    assertEquals(1, Wire.varintField(Wire.bytesField(replicas, 2), 5));
    assertEquals(17, failure(e -> {
      natives.addtablereplica(client, path, peer, e, null);
      return null;
    }));
    // A removal tells no tablet.
    ok(e -> {
      natives.removetablereplica(client, path, peer, e, null);
      return null;
    });
    assertEquals(before + 4, refreshes());
    replicas = (byte[]) ok(e -> natives.listtablereplicas(client, path, false, false, e, null));
    assertEquals(0, Wire.count(replicas, 2));

    ok(e -> {
      natives.addtableupstream(client, path, peer, e, null);
      return null;
    });
    assertEquals(before + 6, refreshes());
    byte[] upstreams = (byte[]) ok(e -> natives.listtableupstreams(client, path, e, null));
    assertEquals("/r", text(upstreams, 2, 2));
    ok(e -> {
      natives.removetableupstream(client, path, peer, e, null);
      return null;
    });
    assertEquals(2, failure(e -> {
      natives.removetableupstream(client, path, peer, e, null);
      return null;
    }));
    assertEquals(before + 6, refreshes());
  }

  @Test
  public void aCallActsForItsUserAndATabletCallForTheThreads() throws Exception {
    String path = "/admin/who";
    create(path, null);
    String tablet = tablets(path).get(0)[0];
    ToviUserInfo someone = new ToviUserInfo(nobody, new int[] {nobody});

    Cluster.control("forget-calls");
    ok(e -> natives.gettableattr(client, path, e, someone));
    List<Integer> uids = Cluster.uids("35.22");
    assertTrue(uids.toString(), !uids.isEmpty() && uids.stream().allMatch(u -> u == nobody));
    // The tablet natives and lookupkv set no user of their own.
    ok(e -> natives.tabletstat(client, tablet, e));
    assertEquals(List.of(nobody), Cluster.uids("35.7"));

    // A user whom the process may not act for is refused before anything is sent.
    Cluster.control("forget-calls");
    ToviUserInfo stranger = new ToviUserInfo(123456789, new int[] {1});
    assertEquals(13, failure(e -> natives.gettableattr(client, path, e, stranger)));
    assertEquals(13, failure(e -> natives.createtable(client, "/admin/whose", null, NONE, NONE,
        0644, null, false, e, stranger)));
    assertEquals(13, failure(e -> natives.opentable(client, path, e, stranger)));
    assertEquals("count=0", Cluster.control("count").trim());

    // Without a user, the process's own.
    ok(e -> natives.gettableattr(client, path, e, null));
    ok(e -> natives.tabletstat(client, tablet, e));
    assertEquals(List.of(0), Cluster.uids("35.7"));
  }

  @Test
  public void lookupkvReportsTheAnswerAndItsStatus() throws Exception {
    create("/admin/kv", null);
    byte[] key = Wire.varKey("k");
    // KvstoreLookupResponse{status: 0, value: "v"}
    Cluster.control("fault", "proc=28.34", "do=reply", "body=%08%00%12%01v");
    byte[] answer = (byte[]) ok(e -> natives.lookupkv(client, "/admin/kv", key, e));
    assertEquals("v", text(answer, 2));
    Cluster.control("fault", "proc=28.34", "do=fail", "value=13");
    assertEquals(13, failure(e -> natives.lookupkv(client, "/admin/kv", key, e)));
    assertEquals(22, failure(e -> natives.lookupkv(client, "/admin", key, e)));
  }

  @Test
  public void tabletsAreMeasuredSplitMergedAndCompacted() throws Exception {
    String path = "/admin/regions";
    create(path, null);
    Cluster.control("add-family", "path=" + path, "name=f");
    Cluster.control("put-cells", "path=" + path, "row=a", "column=c", "value=1", "row=b",
        "column=c", "value=1", "row=c", "column=c", "value=1", "row=d", "column=c", "value=1");
    String whole = tablets(path).get(0)[0];

    byte[] stat = (byte[]) ok(e -> natives.tabletstat(client, whole, e));
    assertEquals(4, Wire.varintField(Wire.bytesField(stat, 2), 3));
    // Text after the third number is not read.
    assertNotNull(ok(e -> natives.tabletstat(client, whole + "-and-more", e)));

    ok(e -> {
      natives.splittableregion(client, whole, false, e);
      return null;
    });
    List<String[]> halves = tablets(path);
    assertEquals(2, halves.size());
    ok(e -> {
      natives.mergetableregion(client, halves.get(0)[0], e);
      return null;
    });
    assertEquals(1, tablets(path).size());

    long compactions = count("35.103");
    ok(e -> {
      natives.packtableregion(client, whole, 3, e);
      return null;
    });
    assertEquals(compactions + 1, count("35.103"));
    // No ForcedCompactionType, so not sent.
    for (int type : new int[] {-1, 6}) {
      assertEquals(22, failure(e -> {
        natives.packtableregion(client, whole, type, e);
        return null;
      }));
    }
    assertEquals(compactions + 1, count("35.103"));

    // A tablet of one row is too small to split, which can be let pass.
    String small = "/admin/small";
    create(small, null);
    Cluster.control("add-family", "path=" + small, "name=f");
    Cluster.control("put-cells", "path=" + small, "row=a", "column=c", "value=1");
    String one = tablets(small).get(0)[0];
    assertEquals(22, failure(e -> {
      natives.splittableregion(client, one, false, e);
      return null;
    }));
    ok(e -> {
      natives.splittableregion(client, one, true, e);
      return null;
    });
    assertEquals(1, tablets(small).size());
    // A FID of zeros is the server's to refuse.
    assertNotEquals(0, failure(e -> natives.tabletstat(client, "0.0.0", e)));
  }

  @Test
  public void malformedArgumentsGiveCodesAndReachNoServer() throws Exception {
    String t = "/admin/target";
    create(t, null);
    Cluster.control("make-file", "path=/admin/plain", "data=x");
    String tablet = tablets(t).get(0)[0];
    byte[] peer = Wire.bytesMessage(1, bytes("other"));
    byte[][] nullKey = {bytes("a"), null};
    byte[][] unsorted = {bytes("b"), bytes("a")};

    // Refused on their inputs alone.
    Object[][] refused = {
        {"opentable path", (Call) e -> natives.opentable(client, null, e, null)},
        {"opentable handle", (Call) e -> natives.opentable(0, t, e, null)},
        {"createtable path", (Call) e -> natives.createtable(client, null, null, NONE, NONE, 0644,
            null, true, e, null)},
        {"createtable handle", (Call) e -> natives.createtable(0, t + "2", null, NONE, NONE, 0644,
            null, true, e, null)},
        {"createtable no slash", (Call) e -> natives.createtable(client, "bare", null, NONE, NONE,
            0644, null, true, e, null)},
        {"createtable null key", (Call) e -> natives.createtable(client, t + "2", null, NONE, NONE,
            0644, nullKey, true, e, null)},
        {"gettableattr path", (Call) e -> natives.gettableattr(client, null, e, null)},
        {"gettableattr handle", (Call) e -> natives.gettableattr(0, t, e, null)},
        {"modifytableattr attr", (Call) e -> {
          natives.modifytableattr(client, t, null, NONE, e, null);
          return null;
        }},
        {"modifytableattr aces", (Call) e -> {
          natives.modifytableattr(client, t, NONE, UNPARSABLE, e, null);
          return null;
        }},
        {"listcolumnfamily handle", (Call) e -> natives.listcolumnfamily(0, t, false, e, null)},
        {"createcolumnfamily name", (Call) e -> {
          natives.createcolumnfamily(client, t, null, NONE, e, null);
          return null;
        }},
        {"createcolumnfamily family", (Call) e -> {
          natives.createcolumnfamily(client, t, "cf", null, e, null);
          return null;
        }},
        {"modifycolumnfamily family", (Call) e -> {
          natives.modifycolumnfamily(client, t, "cf", UNPARSABLE, e, null);
          return null;
        }},
        {"deletecolumnfamily name", (Call) e -> {
          natives.deletecolumnfamily(client, t, null, e, null);
          return null;
        }},
        {"gettablets key", (Call) e -> natives.gettablets(client, t, null, e, null)},
        {"listtablereplicas path", (Call) e -> natives.listtablereplicas(client, null, true, true,
            e, null)},
        {"addtablereplica desc", (Call) e -> {
          natives.addtablereplica(client, t, UNPARSABLE, e, null);
          return null;
        }},
        {"edittablereplica cluster", (Call) e -> {
          natives.edittablereplica(client, t, null, "/r", true, peer, e, null);
          return null;
        }},
        {"edittablereplica desc", (Call) e -> {
          natives.edittablereplica(client, t, "other", "/r", true, null, e, null);
          return null;
        }},
        {"removetablereplica desc", (Call) e -> {
          natives.removetablereplica(client, t, null, e, null);
          return null;
        }},
        {"listtableupstreams handle", (Call) e -> natives.listtableupstreams(0, t, e, null)},
        {"addtableupstream desc", (Call) e -> {
          natives.addtableupstream(client, t, null, e, null);
          return null;
        }},
        {"removetableupstream desc", (Call) e -> {
          natives.removetableupstream(client, t, UNPARSABLE, e, null);
          return null;
        }},
        {"lookupkv path", (Call) e -> natives.lookupkv(client, null, Wire.varKey("k"), e)},
        {"lookupkv key", (Call) e -> natives.lookupkv(client, t, null, e)},
        {"lookupkv unparsable", (Call) e -> natives.lookupkv(client, t, UNPARSABLE, e)},
        {"packtableregion fid", (Call) e -> {
          natives.packtableregion(client, null, 1, e);
          return null;
        }},
        {"splittableregion empty", (Call) e -> {
          natives.splittableregion(client, "", true, e);
          return null;
        }},
        {"mergetableregion unparsable", (Call) e -> {
          natives.mergetableregion(client, "12.x", e);
          return null;
        }},
        {"tabletstat handle", (Call) e -> natives.tabletstat(0, tablet, e)},
    };
    // Refused once the parent or the table has been looked up.
    Object[][] afterLookup = {
        {"createtable no name", (Call) e -> natives.createtable(client, "/admin/", null, NONE,
            NONE, 0644, null, true, e, null)},
        {"createtable in a file", (Call) e -> natives.createtable(client, "/admin/plain/t", null,
            NONE, NONE, 0644, null, true, e, null)},
        {"createtable attr", (Call) e -> natives.createtable(client, t + "2", null, null, NONE,
            0644, null, true, e, null)},
        {"createtable aces", (Call) e -> natives.createtable(client, t + "2", null, NONE,
            UNPARSABLE, 0644, null, true, e, null)},
        {"createtable user", (Call) e -> natives.createtable(client, t + "2", "no-such-user-here",
            NONE, NONE, 0644, null, true, e, null)},
        {"createtable split user", (Call) e -> natives.createtable(client, t + "2",
            "no-such-user-here", NONE, NONE, 0644, new byte[][] {bytes("m")}, true, e, null)},
        {"createtable unsorted", (Call) e -> natives.createtable(client, t + "2", null, NONE,
            NONE, 0644, unsorted, true, e, null)},
        {"gettableattr not a table", (Call) e -> natives.gettableattr(client, "/admin/plain", e,
            null)},
    };
    Cluster.control("forget-calls");
    for (Object[] c : refused) {
      assertEquals((String) c[0], 22, failure((Call) c[1]));
    }
    assertEquals("count=0", Cluster.control("count").trim());
    for (Object[] c : afterLookup) {
      assertEquals((String) c[0], 22, failure((Call) c[1]));
    }
    assertEquals(0, count("35.20"));
    // A null error object takes nothing.
    assertEquals(0, natives.opentable(client, null, null, null));
    natives.mergetableregion(client, null, null);
  }
}
