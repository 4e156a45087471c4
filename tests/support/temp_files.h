// Files for tests: whole files read and written as bytes or text, and a private
// folder under the temporary directory that goes with its owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);
// Replaces the file's content with `data`.
void write_file(const std::string& path, const std::vector<uint8_t>& data);
// The same for text (bytes as they are, no line-end translation).
std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, std::string_view text);

// A fresh private folder under the temporary directory, removed with all it
// holds by the destructor. path() is empty when it could not be made.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace test_support
