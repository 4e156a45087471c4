// MD5 (RFC 1321), used to check that a file has the content a job expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quillon {

class MD5 {
public:
    MD5() { Reset(); }
    virtual ~MD5() = default;

    void Reset();
    // A length of 0 or less adds nothing.
    void Update(const void* data, long length);
    // Pads and processes the last block; nothing once finalised.
    void Final();
    // Finalises when needed; 32 lower-case hexadecimal characters.
    std::string HexDigest();
    // The 16 digest bytes (finalises when needed).
    void Digest(uint8_t out[16]);

private:
    void Transform(const uint8_t block[64]);

    uint32_t state_[4] = {};
    uint32_t count_[2] = {};  // message bits, low word first
    uint8_t buffer_[64] = {};
    bool finalised_ = false;
};

}  // namespace Quillon
