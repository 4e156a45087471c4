#include "tests/support/required_tests.h"

#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace test_support {

namespace {

bool env_is(const char* name, std::initializer_list<const char*> values) {
    const char* v = std::getenv(name);
    if (!v) return false;
    for (const char* want : values)
        if (strcasecmp(v, want) == 0) return true;
    return false;
}

}  // namespace

bool all_tests_required() {
    return env_is("VANTOR_REQUIRE_ALL_TESTS", {"1", "true", "yes"}) || env_is("CI", {"1", "true", "yes"});
}

bool program_on_path(std::string_view name) {
    if (name.empty()) return false;
    if (name.find('/') != std::string_view::npos) return access(std::string(name).c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string file = dir + "/" + std::string(name);
        if (access(file.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace test_support
