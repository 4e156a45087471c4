// The reference list of screen content (rvcCEncReflist::Create with the
// screen-content switch): the plain list's lists, list 0 construction and
// marking syntax, with the temporal-layer decisions of screen content.
//
// With layer quotas (rvcEncRefSettings::layer_quota), each temporal layer
// keeps its own short-term pictures: a full layer drops its oldest one
// (operation 1) instead of the sliding window dropping the oldest of all.
//
// With long-term quotas per layer (layer_lt_quota, long-term mode), each
// layer owns a run of LongTermFrameIdx values (layer 0 the first ones). The
// IDR takes index 0 and stays as the base long-term reference (as does a
// base-layer I picture, which takes over that role); a layer's next
// long-term picture takes its lowest free index, else replaces its oldest
// long-term picture (never the base one), or the index the caller hints.
// A new long-term picture of layer l drops every short-term picture of
// layers l and above (operation 1 each, then 4 and 6), and a picture of
// layer l never predicts from a short-term picture older than the newest
// long-term picture of layers 0..l. Which pictures become long-term: every
// IDR and I picture; in fill mode (layer_lt_fill: references picked by the
// screen analysis) a picture whose layer holds fewer long-term pictures than
// its quota or that the analysis suggests; otherwise a base-layer picture
// once `period` reference pictures have passed since the last base-layer one.
// Invalidation keeps the base long-term reference; a recovery picture drops
// the short-term pictures of its layer and above.
//
// Without layer quotas it decides as the plain list.
//
// Threads: as rvcCEncReflist (the encoder core's thread).
#pragma once

#include "codec/enc_core/enc_ref_list.h"

namespace ns_avc {

class rvcCScEncReflist : public rvcCEncReflist {
public:
    rvcCScEncReflist() = default;
    rvcCScEncReflist(uint32_t instanceId, int32_t maxFrameNum) : rvcCEncReflist(instanceId, maxFrameNum) {}

    bool screen_content() const override { return true; }
    void Reset() override;
    int32_t DecideLongTerm(bool idr, int32_t temporalId, bool intra = false, bool suggested = false,
                           bool recovery = false) override;
    void SetLongTermIndex(int32_t apply, int32_t idx) override { ltHint_ = apply != 0 ? idx : -1; }
    bool layered_long_term() const override { return s_.layer_lt_quota[0] > 0; }
    void LayerLongTermRange(int32_t tid, int32_t* first, int32_t* end) const override;
    int32_t GetBaseLayerLongTermIndex() const override { return baseLtIdx_; }
    void GetLayerFlags(uint8_t flags[5]) const override;
    // The newest picture id (compared with wrap-around relative to the
    // current picture's, see SetHintMapper) among the in-use long-term
    // pictures of the picture's own layer, beside the layer's current
    // long-term reference (the base one in layer 0, the last I picture's in
    // the layers above), and for a short-term picture (request 0) also
    // among the layer's short-term pictures; without any, the current
    // long-term reference's id.
    void GetLayerReferenceId(int32_t tid, int32_t currFrameNum, int32_t* id, int32_t request = 0) const override;

protected:
    // Layer long-term quotas must share out the long-term index count, with
    // at least two for layer 0.
    ns_util::rvcResult CheckLayerSettings(const rvcEncRefSettings& settings) const override;
    int32_t LayerDropIndex(int32_t tid) const override;
    bool IsEligible(const rvcEncRefEntry& e, int32_t tid) const override;
    void AddShortTermDrops(int32_t currFrameNum, bool recovery, int32_t tid, rvcMarkingOperation* ops,
                           int32_t* k) const override;
    void StoreLongTerm(rvcEncRefEntry e, bool idr, int32_t temporalId, int32_t request) override;
    bool ExpiresOnRequest(const rvcEncRefEntry& e, const rvcEncInvalidation& req, bool newer) const override;
    void PictureStored() override { ltHint_ = -1; }
    // With layer long-term quotas: the hinted index, else the layer's lowest
    // free one, else the index of its oldest long-term picture (never the
    // base one).
    void ChooseLongTermIndex(int32_t tid) override;

private:
    // Per layer the order of the newest long-term picture of that layer or a
    // lower one (-1 none), the base long-term reference's index and the
    // caller's hint.
    int64_t lastLtOrder_[5] = {-1, -1, -1, -1, -1};
    int32_t baseLtIdx_ = -1;
    // The current long-term index of layers 1 to 4 (the last I picture's that
    // is still held under it; -1 none).
    int32_t layerCurrentLtIdx_[5] = {-1, -1, -1, -1, -1};
    int32_t ltHint_ = -1;
};

}  // namespace ns_avc
