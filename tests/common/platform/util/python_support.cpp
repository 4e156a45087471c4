#include "python_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace test_support {

std::string run_python(const std::string& script, const std::string& input, int* status,
                       const std::vector<std::string>& args) {
    if (status) *status = -1;
    const char* py = std::getenv("VANTOR_PYTHON");
    std::string python = py && *py ? py : "/usr/bin/python3";

    char dir[] = "/tmp/pyoracle_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return {};
    const std::string base(dir);
    const std::string script_path = base + "/script.py", in_path = base + "/in", out_path = base + "/out";
    std::ofstream(script_path) << script;
    std::ofstream(in_path, std::ios::binary) << input;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s = {python, script_path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::string out;
    if (rc == 0) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::ifstream in(out_path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        out = ss.str();
    }
    std::remove(script_path.c_str());
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    ::rmdir(dir);
    return out;
}

}  // namespace test_support
