package com.tovi.security;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.util.Arrays;
import org.junit.Test;
import org.junit.function.ThrowingRunnable;

public class UnixUserGroupHelperTest {
  private final UnixUserGroupHelper helper = new UnixUserGroupHelper();
  // An id that no system database on a test machine has.
  private static final int UNKNOWN_ID = 123456789;

  private static void assertRefused(String text, ThrowingRunnable call) {
    SecurityException e = assertThrows(SecurityException.class, call);
    assertEquals(text, e.getMessage());
  }

  @Test
  public void findsUsersAndGroupsBothWays() {
    assertEquals("root", helper.getUsername(0));
    assertEquals(0, helper.getUserId("root"));
    assertEquals("root", helper.getGroupname(0));
    assertEquals(0, helper.getGroupId("root"));
    assertEquals(System.getProperty("user.name"), helper.getLoggedinUsername());
  }

  @Test
  public void groupsOfAUserHoldItsPrimaryGroup() {
    int[] groups = helper.getGroups("root");
    assertTrue(Arrays.toString(groups), Arrays.stream(groups).anyMatch(g -> g == 0));
    assertArrayEquals(groups, helper.getGroups("root"));
  }

  @Test
  public void eachFailureHasItsOwnText() {
    assertRefused("Unknown uid", () -> helper.getUsername(UNKNOWN_ID));
    assertRefused("Unknown gid", () -> helper.getGroupname(UNKNOWN_ID));
    assertRefused("Unknown groupname", () -> helper.getGroupId("no-such-group-here"));
    assertRefused("Missing groupname", () -> helper.getGroupId(null));
    assertRefused("Unknown username", () -> helper.getUserId("no-such-user-here"));
    assertRefused("Unknown username", () -> helper.getGroups("no-such-user-here"));
    assertRefused("Unknown username", () -> helper.setUID("no-such-user-here"));
    assertRefused("Missing username", () -> helper.getUserId(null));
    assertRefused("Missing username", () -> helper.getGroups(null));
    assertRefused("Missing username", () -> helper.setUID(null));
  }
}
