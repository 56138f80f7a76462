#!/bin/sh
# Checks that nothing is initialised between the cipher library, whose processor probe leaves the
# virtual machine's SIGILL handler without its flags, and libtovi, which mends it as it starts:
#
#   load_order_test.sh JAVA LIBRARY_DIR CLASSPATH MAIN
#
# MAIN loads the library and ends. The loader says, in its debug output, what it initialises.
set -u
java=$1 libdir=$2 classpath=$3 main=$4

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
LD_DEBUG=files LD_DEBUG_OUTPUT="$dir/ld" "$java" -Djava.library.path="$libdir" -cp "$classpath" \
  "$main" || exit 1

# The library initialised just before libtovi.
before=$(cat "$dir"/ld.* | sed -n 's/.*calling init: //p' |
  awk '/\/libtovi\.so/ { print previous; exit } { previous = $0 }')
case "$before" in
  */libcrypto++.so*) exit 0 ;;
esac
echo "Initialised just before libtovi: ${before:-nothing}" >&2
exit 1
