/*
 * Turns encoded units into the frame records the share decoder tests feed in, and turns a decoded
 * frame's picture and attributes into plain values to compare. A failed attribute read becomes a
 * value the caller can test, not an error code.
 */
#include "tests/as/vantor/asproxy/decoders/share_decoder_test_support.h"

#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/as/vantor/asproxy/decoders/ffmpeg_decoder_support.h"

namespace decoder_test {

bool has_idr(const std::vector<uint8_t>& unit) {
    // The bound keeps the byte after the start code readable; a four-byte start code matches on
    // its last three bytes.
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        // The low five bits hold the NAL unit type: 0x65 & 0x1F is 5.
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) return true;
    }
    return false;
}

std::vector<Orrery::ShareFrameRecord> chain_frames(const std::vector<std::vector<uint8_t>>& units, uint16_t first,
                                                   uint8_t layer) {
    std::vector<Orrery::ShareFrameRecord> frames;
    uint16_t number = first;
    for (const auto& unit : units) {
        Orrery::ShareFrameRecord f;
        // The record borrows the unit's bytes, so `units` must outlive the records.
        f.data = unit.data();
        f.length = static_cast<uint32_t>(unit.size());
        f.reference = 1;
        f.key = has_idr(unit) ? 1 : 0;
        f.layer = layer;
        f.frame_number = number;
        // With `first` 300, a key frame gives 300/300 and the next frame 301/300. The cast wraps 0
        // to 65535.
        f.reference_number = f.key == 1 ? number : static_cast<uint16_t>(number - 1);
        frames.push_back(f);
        ++number;
    }
    return frames;
}

std::string frame_md5(Orrery::IContainer* frame) {
    const uint8_t* data = Orrery::GetASFrameData(frame);
    const uint32_t length = Orrery::GetASFrameDataLength(frame);
    if (data == nullptr) return "no data";
    return md5_hex(data, length);
}

std::vector<int32_t> rect_attribute(Orrery::IContainer* frame, const Orrery::IID& key) {
    int32_t fields[4] = {-1, -1, -1, -1};
    uint32_t length = 0;
    if (frame->GetBlob(key, fields, sizeof(fields), &length) != Orrery::err::ok || length != sizeof(fields)) return {};
    return {fields[0], fields[1], fields[2], fields[3]};
}

std::vector<int64_t> size_attribute(Orrery::IContainer* frame, const Orrery::IID& key) {
    int32_t a = -1, b = -1;
    if (Orrery::GetContainerSizePairSigned(frame, key, &a, &b) != Orrery::err::ok) return {-1, -1};
    return {a, b};
}

int32_t int_attribute(Orrery::IContainer* frame, const Orrery::IID& key, int32_t missing) {
    int32_t value = missing;
    if (frame->GetInt32(key, &value) != Orrery::err::ok) return missing;
    return value;
}

}  // namespace decoder_test
