/*
 * Runs Python for the tests, with the interpreter and source folder taken from the environment;
 * the runners build an argument vector with command and give it to run_program, which waits for
 * the end, or to child_process, which leaves the child running.
 */
#include "tests/support/python.h"

#include <cstdlib>

namespace test_support {
namespace {

std::vector<std::string> command(std::vector<std::string> head, const std::vector<std::string>& args) {
    head.insert(head.end(), args.begin(), args.end());
    return head;
}

}  // namespace

std::string python_path() {
    const char* python = std::getenv("VANTOR_PYTHON");
    // An empty variable counts as unset.
    return python != nullptr && *python != '\0' ? python : "/usr/bin/python3";
}

std::string source_path(const std::string& relative) {
    const char* source = std::getenv("VANTOR_SOURCE_DIR");
    return std::string(source != nullptr && *source != '\0' ? source : ".") + "/" + relative;
}

run_result run_python(const std::string& script, const std::vector<std::string>& args, const run_options& options) {
    return run_program(command({python_path(), "-c", script}, args), options);
}

run_result run_python_file(const std::string& path, const std::vector<std::string>& args,
                           const run_options& options) {
    return run_program(command({python_path(), path}, args), options);
}

child_process start_python(const std::string& script, const std::vector<std::string>& args,
                           const spawn_options& options) {
    // Python's -u turns off output buffering, so a line the child prints can be read at once
    // instead of when a buffer fills.
    return child_process(command({python_path(), "-u", "-c", script}, args), options);
}

}  // namespace test_support
