// The system's Python as a test oracle: $VANTOR_PYTHON (default
// /usr/bin/python3), run with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

// $VANTOR_PYTHON, or /usr/bin/python3 when it is unset or empty.
std::string python_path();

// A file of the repository: $VANTOR_SOURCE_DIR (default ".") + "/" + relative.
std::string source_path(const std::string& relative);

// Runs an inline script (`python -c script args...`; sys.argv[1:] are the
// args) to its end. Standard input carries options.input and then ends.
run_result run_python(const std::string& script, const std::vector<std::string>& args = {},
                      const run_options& options = {});

// The same for a script file.
run_result run_python_file(const std::string& path, const std::vector<std::string>& args = {},
                           const run_options& options = {});

// A Python peer running beside the test, its output unbuffered (`-u`) so that
// lines arrive as printed; killed by its pid when the object goes.
child_process start_python(const std::string& script, const std::vector<std::string>& args = {},
                           const spawn_options& options = {});

}  // namespace test_support
