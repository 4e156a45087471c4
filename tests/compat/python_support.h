// Runs a script with the system's Python (the test oracle) and answers what it
// printed.
#pragma once

#include <cstddef>
#include <string>

namespace compat_test {

// Runs `script` with $VANTOR_PYTHON (default /usr/bin/python3). `status`
// receives the exit status (0 on success). Standard output is returned.
std::string run_python(const std::string& script, int* status);

// Lower-case hex of bytes, and back.
std::string to_hex(const void* data, std::size_t size);
std::string from_hex(const std::string& hex);

}  // namespace compat_test
