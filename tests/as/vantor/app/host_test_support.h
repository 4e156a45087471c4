// A private temporary folder per test, with XDG_DATA_HOME / XDG_CONFIG_HOME
// pointed into it, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace host_test {

// Prepares the environment before a test body and undoes it afterwards, while two free functions
// move whole files to and from strings. The data and config folders are only named here, not
// created, and a derived fixture with its own SetUp or TearDown must call these.
class temp_home : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vantor-host-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable array.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    std::string root_;
};

// A missing file reads as an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace host_test
