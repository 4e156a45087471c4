// One assembled access unit of the screen-share stream as the receive
// channel hands it to a share decoder.
#pragma once

#include <cstdint>

namespace Orrery {

struct ShareFrameRecord {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The frame must be decoded even under backlog (the stream flag).
    uint8_t reference = 0;
    // 0 non-key, 1 key; the application-share decoder also knows 2 (a key
    // frame that restarts every layer). A key frame whose reference number is
    // its own frame number is self-contained.
    uint8_t key = 0;
    uint8_t layer = 0;  // 0 to 2
    uint16_t frame_number = 0;
    uint16_t reference_number = 0;  // the frame this one refers to
    uint16_t base_number = 0;       // application-share streams
};

inline bool IsSelfContainedKeyFrame(const ShareFrameRecord& f) {
    return f.key == 1 && f.reference_number == f.frame_number;
}

}  // namespace Orrery
