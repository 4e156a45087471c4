// For tests of the host's memory over many meeting-client connections: when
// the environment names a file in VANTOR_HEAP_REPORT, the host writes there
// (replacing what was there) the bytes its heap holds, in decimal, each time
// a connection's host object has been taken down. Without the variable
// nothing is written. The figure is what the program holds, not what the
// allocator keeps: under a sanitizer its allocator's count of live bytes,
// otherwise mallinfo2's bytes in use (arena and mapped chunks).
//
// Threads: any; the file is written whole with one write.
#pragma once

#include <cstdint>

// The bytes the heap holds now.
uint64_t heap_live_bytes();

// Writes heap_live_bytes() to the file named by VANTOR_HEAP_REPORT, if any.
void heap_report_write();
