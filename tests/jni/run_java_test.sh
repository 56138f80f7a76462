#!/bin/sh
# Runs one JUnit class under a new test cluster, in a JVM that checks every JNI call:
#
#   run_java_test.sh TESTCLUSTER JAVA LIBRARY_DIR CLASSPATH ENVIRONMENT MAIN [ARG...]
#
# ENVIRONMENT is NAME=VALUE words that the JVM alone gets, and the JVMs that it starts: not the
# cluster's servers, nor the control commands (com.tovi.test.Cluster). The check only prints what
# it finds, so any of its warnings fails the test here, as does a sanitizer's report.

set -u
cluster=$1 java=$2 libdir=$3 classpath=$4 environment=$5
shift 5

output=$(mktemp)
trap 'rm -f "$output"' EXIT

set -f  # the words are split, and never globbed
# shellcheck disable=SC2086 # the environment is words
"$cluster" -- env $environment "$java" -Xcheck:jni -Djava.library.path="$libdir" \
  -Dtovi.testcluster="$cluster" -cp "$classpath" "$@" >"$output" 2>&1
status=$?
cat "$output"

if grep -q -E 'WARNING in native method|FATAL ERROR in native method|^WARNING: JNI|^Warning: SIG[A-Z0-9]+ handler' "$output"; then
  echo "The JNI check reported misuse." >&2
  exit 1
fi
if grep -q -E '^==[0-9]+==ERROR: |: runtime error: ' "$output"; then
  echo "A sanitizer reported a fault." >&2
  exit 1
fi
exit $status
