// What the library does as it is loaded into a process.

#pragma once

namespace tovi::fs {

// A shared copy of the cipher library, loaded by the host, probes the processor as it is loaded, by
// catching SIGILL, and then puts the old handler back with signal(), which drops the flags that it
// had (the library's own copy is kept from doing so, in load.cc). Where that handler is the same
// function as the one for SIGSEGV, which takes the signal's details, as a Java virtual machine's
// handlers do, it gets back the flags and mask of that one. Any other handler is left alone.
//
// Done only in a Java virtual machine, in JNI_OnLoad, which follows the load of the library at
// once. Another host's handlers are never changed.
void RepairSigillHandler();

}  // namespace tovi::fs
