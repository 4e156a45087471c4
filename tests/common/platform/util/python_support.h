// Runs /usr/bin/python3 (or $VANTOR_PYTHON) as a test oracle.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Runs `script` with the given extra arguments, feeds `input` on its standard
// input and returns its standard output. `status` receives the exit status
// (-1 when it could not be started).
std::string run_python(const std::string& script, const std::string& input, int* status = nullptr,
                       const std::vector<std::string>& args = {});

}  // namespace test_support
