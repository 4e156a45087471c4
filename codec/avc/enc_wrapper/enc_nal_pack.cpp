#include "codec/avc/enc_wrapper/enc_nal_pack.h"

#include <cstring>

namespace ns_codec {

int64_t PackOneNal(const uint8_t* payload, uint32_t length, uint8_t* out, uint64_t cap) {
    // Start code, the first two bytes, then at most 3 bytes for every 2
    // payload bytes: check the worst case once, then write freely.
    const uint64_t worst = 4 + uint64_t(length) + uint64_t(length) / 2 + 1;
    uint64_t n = 0;
    if (worst > cap) {
        // Exact size for a unit close to the limit.
        uint64_t need = 4;
        int zeros = 0;
        for (uint32_t i = 0; i < length; ++i) {
            if (i >= 2 && zeros >= 2 && payload[i] <= 3) {
                ++need;
                zeros = 0;
            }
            ++need;
            zeros = payload[i] == 0 ? zeros + 1 : 0;
        }
        if (need > cap) return -1;
    }
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 1;
    // Runs without two zero bytes in a row are copied whole: find each pair
    // of zeros (memchr), and when the byte after it is 0..3 copy up to that
    // byte and put 0x03 before it; that byte may start the next pair.
    uint32_t from = 0, i = 0;
    while (i + 2 < length) {
        const auto* z = static_cast<const uint8_t*>(std::memchr(payload + i, 0, length - i));
        if (z == nullptr) break;
        const uint32_t at = static_cast<uint32_t>(z - payload);
        if (at + 2 >= length) break;
        if (payload[at + 1] != 0) {
            i = at + 2;
            continue;
        }
        const uint32_t k = at + 2;
        if (payload[k] <= 3) {
            std::memcpy(out + n, payload + from, k - from);
            n += k - from;
            out[n++] = 3;
            from = k;
            i = k;
        } else {
            i = k + 1;
        }
    }
    std::memcpy(out + n, payload + from, length - from);
    n += length - from;
    return static_cast<int64_t>(n);
}

ns_util::rvcResult PackNals(ns_util::rvcEncAccessUnit* unit, const ns_base::rvcCEncBitstream* const* writers,
                            int32_t count) {
    if (unit == nullptr || writers == nullptr) return packcode::missing_writer;
    for (int32_t w = 0; w < count; ++w) {
        const ns_base::rvcCEncBitstream* writer = writers[w];
        if (writer == nullptr) return packcode::missing_writer;
        ns_base::BitstreamBuffer buffer;
        if (writer->GetBuffer(&buffer) != 0 || buffer.data == nullptr || writer->Overflowed())
            return packcode::no_bytes;
        if (writer->MarkCount() <= 0) return packcode::no_marks;
        uint32_t start = 0;
        for (int32_t m = 0; m < writer->MarkCount(); ++m) {
            const uint32_t end = writer->Marks()[m] / 8;
            if (end <= start) continue;
            if (end > buffer.size) return packcode::no_bytes;
            if (unit->nal_count >= unit->nal_capacity) return packcode::table_full;
            if (unit->data == nullptr || unit->filled > unit->length) return packcode::no_bytes;
            const int64_t n = PackOneNal(buffer.data + start, end - start, unit->data + unit->filled,
                                         uint64_t(unit->length) - unit->filled);
            if (n < 0) {
                unit->filled = 0;
                unit->nal_count = 0;
                return packcode::too_long;
            }
            ns_util::rvcNalEntry& e = unit->nals[unit->nal_count++];
            e.data = unit->data + unit->filled + 4;
            e.length = static_cast<uint32_t>(n - 4);
            e.length2 = e.length;
            e.side = reinterpret_cast<ns_util::rvcDecodeSideInput*>(unit->side);
            e.side_size = unit->side != nullptr ? 36 : 0;
            unit->filled += static_cast<uint32_t>(n);
            start = end;
        }
    }
    return 0;
}

}  // namespace ns_codec
