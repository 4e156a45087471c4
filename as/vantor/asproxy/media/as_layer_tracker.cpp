#include "as/vantor/asproxy/media/as_layer_tracker.h"

#include "as/vantor/asproxy/media/share_decoder_common.h"

namespace Orrery {

namespace {
bool IsKeyOrRestart(const ShareFrameRecord& f) { return f.key == 1 || f.key == 2; }
}  // namespace

void ASLayerTracker::ReportAs(IASFeedbackSink* sink, uint8_t flag, uint8_t layer, uint16_t number) const {
    if (sink != nullptr) {
        sink->OnFrameState(flag, 0, layer, number, last_good_, good_ ? 1 : 0, base_, base_valid_ ? 1 : 0);
    }
}

void ASLayerTracker::Report(const ShareFrameRecord& frame, IASFeedbackSink* sink) const {
    ReportAs(sink, frame.reference, frame.layer, frame.frame_number);
}

bool ASLayerTracker::Holds(uint8_t layer, uint16_t number) const {
    if (layer >= kLayers) return false;
    for (const Entry& e : lists_[layer]) {
        if (e.number == number) return true;
    }
    return false;
}

ASLayerTracker::Decision ASLayerTracker::Decide(const ShareFrameRecord& frame, IASFeedbackSink* sink) const {
    Decision d;
    const uint8_t layer = frame.layer;
    if (layer >= kLayers) return d;
    if (frame.data == nullptr || frame.length == 0) {
        Report(frame, sink);
        return d;
    }
    if (frame.key == 0 && !(base_valid_ && base_ == frame.base_number)) {
        Report(frame, sink);
        return d;
    }
    // Step 2.7, with the reference flag of the entry the walk found.
    const auto not_established = [&](int32_t found_reference) {
        if (IsKeyOrRestart(frame)) {
            d.decodable = true;
            d.repair_point = true;
            if (base_valid_ || layer != 0) {
                ReportAs(sink, found_reference < 0 ? 1 : static_cast<uint8_t>(found_reference), layer,
                         frame.reference_number);
            }
        } else {
            Report(frame, sink);
        }
        return d;
    };
    const bool* row = frame.reference != 0 ? row_a_ : row_b_;
    for (int below = 0; below < layer; ++below) {
        if (!row[below]) return not_established(-1);
    }
    if (frame.reference_number == frame.frame_number) {
        d.decodable = true;
        return d;
    }
    const std::deque<Entry>& list = lists_[layer];
    for (const Entry& e : list) {
        if (e.number == frame.reference_number) {
            if (e.decodable != 0) {
                d.decodable = true;
                return d;
            }
            return not_established(e.reference);
        }
        if (FrameDistance(e.number, frame.reference_number) < 0) return not_established(-1);
    }
    if (!list.empty() && list.back().decodable != 0 && list.back().first == 0) {
        d.decodable = true;
        return d;
    }
    return not_established(-1);
}

void ASLayerTracker::Update(const ShareFrameRecord& frame, bool decoded, bool repair_point) {
    const uint8_t layer = frame.layer;
    if (layer >= kLayers) return;
    if (!started_ && !(IsKeyOrRestart(frame) && layer == 0)) return;
    if (frame.key == 2) {
        for (auto& list : lists_) list.clear();
    } else if (IsSelfContainedKeyFrame(frame)) {
        lists_[layer].clear();
    }
    uint8_t decodable = decoded ? 1 : 0;
    if (repair_point) decodable = (!good_ && layer == 0 && decoded) ? 1 : 0;
    lists_[layer].push_front(Entry{frame.frame_number, frame.reference, decodable, static_cast<uint8_t>(started_ ? 0 : 1)});
    if (lists_[layer].size() > sharedec::kReferenceListLimit) lists_[layer].pop_back();
    started_ = true;

    if (!decoded) {
        for (int l = layer; l < kLayers; ++l) {
            row_b_[l] = false;
            if (frame.reference != 0) row_a_[l] = false;
        }
        return;
    }
    if (!repair_point) {
        row_b_[layer] = true;
        if (frame.reference != 0) row_a_[layer] = true;
        good_ = true;
        last_good_ = frame.frame_number;
        if (IsKeyOrRestart(frame) && layer == 0) {
            base_valid_ = true;
            base_ = frame.frame_number;
        }
        return;
    }
    for (int l = layer; l < kLayers; ++l) row_a_[l] = row_b_[l] = false;
    if (!good_ && layer == 0) {
        good_ = true;
        last_good_ = frame.frame_number;
        base_valid_ = true;
        base_ = frame.frame_number;
    }
}

void ASLayerTracker::Reset() { *this = ASLayerTracker{}; }

}  // namespace Orrery
