/*
 * Computes an MD5 digest over data fed in pieces. Update counts the message bits, tops up a partly
 * filled 64-byte buffer and hands complete blocks to Transform, which folds them into the four
 * state words. Final sends its padding and length through the same Update path, and Digest and
 * HexDigest call it before they read the state. After that, Update adds nothing until Reset starts
 * a new message.
 */
#include "installer/md5.h"

#include <cstring>

namespace Quillon {

namespace {

// Needs n between 1 and 31, since a shift by 32 is undefined for a 32-bit value; the amounts in
// kShift run from 4 to 23.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Shift amounts per round and the sine table T[i] = floor(2^32 * |sin(i + 1)|).
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

void MD5::Reset() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    count_[0] = count_[1] = 0;
    std::memset(buffer_, 0, sizeof buffer_);
    finalised_ = false;
}

void MD5::Transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled low byte first by shifting, so the result does not depend on the
        // host's byte order or on the block's alignment.
        x[i] = uint32_t{block[i * 4]} | (uint32_t{block[i * 4 + 1]} << 8) | (uint32_t{block[i * 4 + 2]} << 16) |
               (uint32_t{block[i * 4 + 3]} << 24);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f = 0;
        int k = 0;
        switch (round) {
            case 0: f = F(b, c, d); k = i; break;
            // Each round reads all 16 words once in its own order: here i = 16, 17 gives k = 1, 6;
            // the next round starts at 5, 8 and the last at 0, 7.
            case 1: f = G(b, c, d); k = (5 * i + 1) % 16; break;
            case 2: f = H(b, c, d); k = (3 * i + 5) % 16; break;
            default: f = I(b, c, d); k = (7 * i) % 16; break;
        }
        const uint32_t next = b + rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the previous state, not stored over it, which chains each
    // block to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void MD5::Update(const void* data, long length) {
    if (length <= 0 || data == nullptr || finalised_) return;
    const auto* in = static_cast<const uint8_t*>(data);
    std::size_t remaining = static_cast<std::size_t>(length);
    // Bytes already waiting in the buffer: after 70 bytes the count is 560 bits, 560 >> 3 is 70,
    // and 70 & 63 leaves 6.
    std::size_t index = (count_[0] >> 3) & 0x3f;
    // The sum is made in 64 bits so that a carry out of the low word reaches the high one.
    const uint64_t bits = (uint64_t{count_[1]} << 32 | count_[0]) + (uint64_t{remaining} << 3);
    count_[0] = static_cast<uint32_t>(bits);
    count_[1] = static_cast<uint32_t>(bits >> 32);
    if (index != 0) {
        const std::size_t take = std::min<std::size_t>(64 - index, remaining);
        std::memcpy(buffer_ + index, in, take);
        in += take;
        remaining -= take;
        index += take;
        // Still short of a full block, so the bytes wait for the next call. With 60 waiting and 10
        // new, 4 complete the block and 6 go to the tail copy below.
        if (index < 64) return;
        Transform(buffer_);
    }
    while (remaining >= 64) {
        Transform(in);
        in += 64;
        remaining -= 64;
    }
    std::memcpy(buffer_, in, remaining);
}

void MD5::Final() {
    if (finalised_) return;
    uint8_t length_bytes[8];
    // The length is taken before padding, because the Update calls below advance count_ too.
    for (int i = 0; i < 4; ++i) {
        length_bytes[i] = static_cast<uint8_t>(count_[0] >> (8 * i));
        length_bytes[4 + i] = static_cast<uint8_t>(count_[1] >> (8 * i));
    }
    const std::size_t index = (count_[0] >> 3) & 0x3f;
    // Leaves exactly 8 bytes of a block for the length, with 1 to 64 bytes of padding: index 55
    // gives 1, index 56 gives 64, and index 60 gives 60, which spills into a second block.
    const std::size_t pad = index < 56 ? 56 - index : 120 - index;
    uint8_t padding[64] = {0x80};
    Update(padding, static_cast<long>(pad));
    Update(length_bytes, 8);
    // Set only after both Update calls, which would otherwise ignore the padding and the length.
    finalised_ = true;
}

void MD5::Digest(uint8_t out[16]) {
    Final();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
    }
}

std::string MD5::HexDigest() {
    uint8_t digest[16];
    Digest(digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const uint8_t byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

}  // namespace Quillon
