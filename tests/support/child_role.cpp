#include "tests/support/child_role.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace test_support {

int dispatch_child_roles(std::initializer_list<child_role> roles) {
    const char* role = std::getenv("VANTOR_TEST_ROLE");
    if (role == nullptr) {
        // Removed again when the test program ends (its children are gone by then).
        struct private_runtime {
            std::string folder;
            ~private_runtime() {
                std::error_code ec;
                if (!folder.empty()) std::filesystem::remove_all(folder, ec);
            }
        };
        static private_runtime runtime;
        if (runtime.folder.empty()) {
            char folder[] = "/tmp/vantor-test-run-XXXXXX";
            if (::mkdtemp(folder) != nullptr) {
                runtime.folder = folder;
                ::setenv("XDG_RUNTIME_DIR", folder, 1);
            }
        }
        return 0;
    }
    const char* arg = std::getenv("VANTOR_TEST_ARG");
    for (const auto& r : roles) {
        if (std::strcmp(r.name, role) == 0) _exit(r.run(arg != nullptr ? arg : ""));
    }
    // Another file of the same program (a folder's grouped program) may list the
    // role: the child goes on, and main ends it if nobody ran it.
    return 0;
}

bool unclaimed_child_role() { return std::getenv("VANTOR_TEST_ROLE") != nullptr; }

void child_ready() { (void)!::write(STDOUT_FILENO, "ready\n", 6); }

int child_wait_forever() {
    for (;;) ::pause();
}

child_process spawn_role(const std::string& role, const std::string& arg) {
    spawn_options options;
    options.env.emplace();
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VANTOR_TEST_", 12) != 0) options.env->emplace_back(*e);
    }
    options.env->push_back("VANTOR_TEST_ROLE=" + role);
    options.env->push_back("VANTOR_TEST_ARG=" + arg);
    return child_process({"/proc/self/exe"}, options);
}

bool wait_ready(child_process& child) {
    std::string line;
    return child.read_line(line) && line == "ready";
}

}  // namespace test_support
