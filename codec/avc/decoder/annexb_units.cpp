/*
 * Turns a raw byte stream into the descriptor array that the decoder core takes, in three steps:
 * split at start codes, group the units by picture, wrap each unit with a reader and a header
 * parser. The splitter emits no empty unit, and the grouping relies on that when it reads byte 0.
 */
#include "codec/avc/decoder/annexb_units.h"

namespace ns_avc {

std::vector<std::vector<uint8_t>> rvcSplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0;
    auto startCodeAt = [&](size_t k) { return k + 3 <= size && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1; };
    while (i < size && !startCodeAt(i)) ++i;
    while (i < size) {
        i += 3;
        std::vector<uint8_t> unit;
        int zeros = 0;
        while (i < size && !startCodeAt(i)) {
            const uint8_t b = data[i++];
            // 00 00 03 01 becomes 00 00 01. The count restarts at the dropped 3, so 00 00 03 00 00
            // 03 loses both 3s.
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            unit.push_back(b);
        }
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        // The first zero of a four-byte start code was collected into the preceding unit and has
        // just been stripped from it.
        if (!unit.empty()) units.push_back(std::move(unit));
    }
    return units;
}

std::vector<std::vector<std::vector<uint8_t>>> rvcGroupAccessUnits(std::vector<std::vector<uint8_t>> units) {
    std::vector<std::vector<std::vector<uint8_t>>> aus;
    bool sliceSeen = false;
    for (auto& u : units) {
        const int type = u[0] & 31;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is 0 exactly when its ue(v) code is the single bit 1.
        const bool firstSlice = slice && u.size() > 1 && (u[1] & 0x80);
        // Types 7, 8, 5, 6, 1 give {7, 8, 5} and {6, 1}: the 6 follows a slice, while the 1 joins
        // it because sliceSeen was reset.
        const bool starts = type == 9 || (sliceSeen && (type == 6 || type == 7 || type == 8 || firstSlice));
        if (aus.empty() || starts) {
            aus.emplace_back();
            sliceSeen = false;
        }
        sliceSeen = sliceSeen || slice;
        aus.back().push_back(std::move(u));
    }
    return aus;
}

rvcCNalDescSet::rvcCNalDescSet(const std::vector<std::vector<uint8_t>>& units) {
    for (const auto& u : units) {
        readers_.push_back(std::make_unique<rvcCBsReader>());
        readers_.back()->Attach(u.data(), static_cast<int32_t>(u.size()));
        headers_.push_back(std::make_unique<rvcCNalHdrParser>());
        descs_.push_back({headers_.back().get(), readers_.back().get(), nullptr});
    }
    // Taken after the last push_back, since growth moves the array.
    first_ = descs_.empty() ? nullptr : descs_.data();
}

}  // namespace ns_avc
