// Layer tracking of the layered application-share stream: which frames of
// each of the three layers decoded, whether a frame's reference and the
// layers below it are established, and the reports to the sender's feedback
// sink about frames the decoder cannot use.
//
// Threads: owned by one decoder and used from its one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "as/vantor/asproxy/media/share_frame_record.h"

namespace Orrery {

// Receives the state of every frame the decoder could not use.
class IASFeedbackSink {
public:
    virtual void OnFrameState(uint8_t flag, int32_t reserved, uint8_t layer, uint16_t number, uint16_t last_good,
                              uint8_t good, uint16_t base, uint8_t base_valid) = 0;

protected:
    ~IASFeedbackSink() = default;
};

class ASLayerTracker {
public:
    static constexpr int kLayers = 3;

    struct Entry {
        uint16_t number;
        uint8_t reference;
        uint8_t decodable;
        uint8_t first;
    };

    struct Decision {
        bool decodable = false;
        bool repair_point = false;
    };

    // Whether the frame may be decoded (reports through `sink` when not, or
    // when it is decoded only as a repair point).
    Decision Decide(const ShareFrameRecord& frame, IASFeedbackSink* sink) const;
    // Records the outcome of a frame of layers 0 to 2.
    void Update(const ShareFrameRecord& frame, bool decoded, bool repair_point);
    // Reports the frame with the tracker's state.
    void Report(const ShareFrameRecord& frame, IASFeedbackSink* sink) const;
    // Whether the frame's layer already holds its number (layers 0 to 2).
    bool Holds(uint8_t layer, uint16_t number) const;

    void Reset();

    // State, for tests and the decoder's reports.
    bool good() const { return good_; }
    uint16_t last_good() const { return last_good_; }
    bool base_valid() const { return base_valid_; }
    uint16_t base() const { return base_; }
    bool started() const { return started_; }
    bool row_a(int layer) const { return row_a_[layer]; }
    bool row_b(int layer) const { return row_b_[layer]; }
    const std::deque<Entry>& list(int layer) const { return lists_[layer]; }

private:
    void ReportAs(IASFeedbackSink* sink, uint8_t flag, uint8_t layer, uint16_t number) const;

    std::deque<Entry> lists_[kLayers];
    bool row_a_[kLayers] = {};
    bool row_b_[kLayers] = {};
    bool good_ = false;
    uint16_t last_good_ = 0;
    bool base_valid_ = false;
    uint16_t base_ = 0;
    bool started_ = false;
};

}  // namespace Orrery
