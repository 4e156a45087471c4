// Writing memory once ahead of its first real use.
//
// The first write of a page this system has not yet handed the process costs
// tens of microseconds on the virtual machines we run on (see large_block.h):
// a few megabytes, tens of milliseconds. The kernel's own populating
// (MAP_POPULATE, MADV_POPULATE_WRITE) does not take that cost away there, a
// write from the process does. Memory that cannot come from the kept large
// blocks (a shared mapping) is written ahead with this, on a thread that is
// not waiting for it.
//
// Any thread. The caller keeps other writers out of the range while it runs.
#pragma once

#include <cstddef>

namespace compat {

// Writes each page of [at, at + bytes) once, with the value it holds: the
// contents stay as they were. Touches nothing outside the range.
void write_pages_once(void* at, std::size_t bytes);

}  // namespace compat
