#!/bin/sh
# Runs one JUnit class under a new test cluster, in a JVM that checks every JNI call:
#
#   run_java_test.sh TESTCLUSTER JAVA LIBRARY_DIR CLASSPATH PRELOAD MAIN [ARG...]
#
# The check only prints what it finds, so any of its warnings fails the test here.
#
# PRELOAD is the cipher library, which probes the processor with a SIGILL handler of its own as
# it is loaded. The library mends the virtual machine's handler after that as soon as it runs
# (fs/jni/load.h, tested on its own), but the machine's periodic check may see the handler in
# between. Loaded before the machine starts, the probe touches nothing of the machine's.
set -u
cluster=$1 java=$2 libdir=$3 classpath=$4 preload=$5
shift 5

output=$(mktemp)
trap 'rm -f "$output"' EXIT

LD_PRELOAD="$preload" "$cluster" -- "$java" -Xcheck:jni -Djava.library.path="$libdir" -Dtovi.testcluster="$cluster" \
  -cp "$classpath" "$@" >"$output" 2>&1
status=$?
cat "$output"

if grep -q -E 'WARNING in native method|FATAL ERROR in native method|^WARNING: JNI|^Warning: SIG[A-Z0-9]+ handler' "$output"; then
  echo "The JNI check reported misuse." >&2
  exit 1
fi
exit $status
