// Test helpers for H.264 byte streams: splitting an Annex-B stream into NAL
// units with emulation-prevention bytes removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace syntax_test {

// NAL units of an Annex-B stream, each unescaped (00 00 03 -> 00 00), header byte first.
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

// A fresh private folder under the temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace syntax_test
