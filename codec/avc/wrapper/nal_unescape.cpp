/*
 * Strips the emulation prevention byte from H.264 NAL units, turning 00 00 03 into 00 00.
 * UnescapeNal takes one whole unit, while ExtractNal takes a byte stream and stops at the next
 * start code. The write index never passes the read index, so length bytes of output are enough.
 * Removed positions are appended to the caller's list, which is not cleared first.
 */
#include "codec/avc/wrapper/nal_unescape.h"

namespace ns_base {

namespace {

int32_t TrimZeros(const uint8_t* out, int32_t n) {
    while (n > 0 && out[n - 1] == 0) --n;
    return n;
}

}  // namespace

ns_util::rvcResult UnescapeNal(uint8_t* out, const uint8_t* in, int32_t* out_length, int32_t length, int32_t mode,
                               std::vector<int32_t>* positions) {
    if (out == nullptr || in == nullptr || out_length == nullptr) return static_cast<ns_util::rvcResult>(0xFF10FFBFu);
    if (length < 1) return static_cast<ns_util::rvcResult>(0xFF0DFFBDu);
    int32_t n = 0;
    int32_t zeros = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t b = in[i];
        // Exactly two zeros: in 00 00 00 03 the 03 stays.
        if (b == 0x03 && zeros == 2) {
            zeros = 0;
            if (positions) positions->push_back(i);
            continue;
        }
        out[n++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (mode == 2) n = TrimZeros(out, n);
    *out_length = n;
    return 0;
}

ns_util::rvcResult ExtractNal(uint8_t* out, const uint8_t* in, int32_t* out_length, int32_t* consumed, int32_t length,
                              int32_t mode, std::vector<int32_t>* positions) {
    if (out == nullptr || in == nullptr || out_length == nullptr || consumed == nullptr)
        return static_cast<ns_util::rvcResult>(0xFEE8FFBFu);
    if (length < 1) return static_cast<ns_util::rvcResult>(0xFEE5FFBDu);
    int32_t i = 0;
    // A leading start code: two or more zero bytes and 0x01.
    int32_t lead = 0;
    while (lead < length && in[lead] == 0) ++lead;
    // Without a start code, leading zeros are kept as data.
    if (lead >= 2 && lead < length && in[lead] == 1) i = lead + 1;
    const int32_t base = i;
    int32_t n = 0;
    int32_t zeros = 0;
    for (; i < length; ++i) {
        const uint8_t b = in[i];
        if (b == 0x03 && zeros == 2) {
            zeros = 0;
            if (positions) positions->push_back(i - base);
            continue;
        }
        // In 65 88 00 00 01 four bytes are already written; taking back two leaves 65 88.
        if (b == 0x01 && zeros >= 2) {
            // The next start code: its zeros are not part of this unit.
            n -= zeros;
            // Steps over the 01, so consumed is 5 there and the next call starts on the following
            // unit's first byte.
            ++i;
            break;
        }
        out[n++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (mode == 2) n = TrimZeros(out, n);
    *out_length = n;
    *consumed = i;
    return 0;
}

}  // namespace ns_base
