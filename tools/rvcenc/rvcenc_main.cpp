/*
 * Passes the arguments after the program name to Run, prints its message and exits with its
 * status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/rvcenc/rvcenc.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    const int status = rvcenc::Run(args, &err);
    if (!err.empty()) std::fprintf(stderr, "rvcenc: %s\n", err.c_str());
    return status;
}
