package com.tovi.security;

/** A peer refused the caller's ticket, or the caller has none. */
public class ToviSecurityException extends RuntimeException {
  public ToviSecurityException(String message) {
    super(message);
  }
}
