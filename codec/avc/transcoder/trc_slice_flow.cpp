/*
 * Routes each macroblock of an output picture to the transcoder encoder of its slice slot, primed
 * with a hint that suits the picture's pass. The factory fills slots_ with plain pointers while
 * its caller owns the encoders, so the pointers are good only as long as that owner keeps them.
 * SetPicture must run before a picture's slices, because it sizes routes_, which also bounds the
 * macroblock addresses accepted. BeginSlice then sets up a slot's encoder, and DecideInSlice
 * handles one macroblock at a time, writing only that macroblock's route.
 */
#include "codec/avc/transcoder/trc_slice_flow.h"

#include <algorithm>

namespace ns_avc {

// The returned callable captures this object, so the object has to outlive it.
rvcCEncoderCore::MbEncoderFactory rvcCTrcSliceFlow::Factory(uint32_t cpuFlags) {
    return [this, cpuFlags](int32_t slot, int32_t widthMbs, int32_t heightMbs, rvcEncMbState* states,
                            ns_util::rvcResult* result) -> std::unique_ptr<rvcCMbEncoder> {
        std::unique_ptr<rvcCTrcScMbEncoder> mb =
            rvcCTrcScMbEncoder::CreateTrcMbEncoder(cpuFlags, widthMbs, heightMbs, states, result);
        // The pointer is noted before ownership moves to the caller. A slot outside the table
        // still gets its encoder but is not registered, and BeginSlice then answers kNoSlotEncoder
        // for it.
        if (mb && slot >= 0 && size_t(slot) < slots_.size()) slots_[size_t(slot)] = mb.get();
        return mb;
    };
}

void rvcCTrcSliceFlow::SetPicture(const rvcTrcFlowPicture& picture) {
    pic_ = picture;
    // Negative dimensions count as 0, which leaves the table empty and makes DecideInSlice refuse
    // any address.
    routes_.assign(size_t(std::max(0, pic_.widthMbs)) * size_t(std::max(0, pic_.heightMbs)), kRouteDecided);
}

int32_t rvcCTrcSliceFlow::followedCount() const {
    return int32_t(std::count(routes_.begin(), routes_.end(), kRouteFollowed));
}

int32_t rvcCTrcSliceFlow::KindHint(const rvcTrcHintEntry& e, int32_t dc, int32_t dr, const rvcTrcFlowPicture& p) {
    if (e.kind != mdkind::kSkip) return e.kind;
    // The output shows black beyond a decoded edge that borders a margin,
    // where the decoder saw the edge repeated: a skip whose block (with the
    // interpolation's reach) comes near such an edge is coded with its residual.
    const int32_t x = 16 * dc + (e.mvs[0][0] >> 2), y = 16 * dr + (e.mvs[0][1] >> 2);
    // Margins are measured in macroblocks: with widthMbs 12, left 1 and decW 10, one column
    // remains on the right, so rightMargin holds.
    const bool leftMargin = p.left > 0, rightMargin = p.widthMbs - p.left - p.decW > 0;
    const bool topMargin = p.top > 0, bottomMargin = p.heightMbs - p.top - p.decH > 0;
    // For decW 10 the right limit is 160 - 19 = 141: a block at x = 141 covers 141..156, and three
    // more samples reach 159, the last decoded column. At 142 the reach would cross into the
    // margin.
    if ((leftMargin && x < 3) || (rightMargin && x > 16 * p.decW - 19) || (topMargin && y < 3) ||
        (bottomMargin && y > 16 * p.decH - 19))
        return mdkind::kP16x16;
    return mdkind::kSkip;
}

ns_util::rvcResult rvcCTrcSliceFlow::BeginSlice(const rvcMbDecisionSlice& slice) {
    // The slice must carry the very encoder this object's factory registered for the slot, since
    // DecideInSlice later works on the registered one.
    if (slice.slot < 0 || size_t(slice.slot) >= slots_.size() || slots_[size_t(slice.slot)] == nullptr ||
        slice.encoder != slots_[size_t(slice.slot)])
        return trc_error::kNoSlotEncoder;
    // Decoded motion is reused in transcoded pictures as the core decided;
    // update and key pictures repeat their reference in place.
    const uint32_t reuse = pic_.pass == rvcTrcFlowPicture::Pass::Transcode ? pic_.motionReuse : 1;
    return slots_[size_t(slice.slot)]->SetSlice(slice, 1, reuse);
}

// Without a slot argument the call goes to slot 0, whose encoder must therefore exist.
ns_util::rvcResult rvcCTrcSliceFlow::Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) {
    return DecideInSlice(0, mbAddr, sliceType, out);
}

ns_util::rvcResult rvcCTrcSliceFlow::DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                                   rvcMbDecisionRecord* out) {
    if (slot < 0 || size_t(slot) >= slots_.size() || slots_[size_t(slot)] == nullptr) return trc_error::kNoSlotEncoder;
    rvcCTrcScMbEncoder& mb = *slots_[size_t(slot)];
    const size_t n = size_t(mbAddr);
    // A macroblock outside the picture the flow was given.
    if (mbAddr < 0 || n >= routes_.size() || pic_.map == nullptr) return md_error::kNotStarted;
    const int32_t W = pic_.widthMbs;
    // Set ahead of the margin branch, so both paths see this macroblock's composition. The width
    // is passed in macroblocks, the height in samples.
    mb.SetComposition(&pic_.map[n], pic_.refMap ? &pic_.refMap[n] : nullptr, W, 16 * pic_.heightMbs);
    // The low four bits of a map entry hold the composition kind.
    const uint32_t k = pic_.map[n] & 15;
    if (k == 0) {
        routes_[n] = kRouteMargin;
        mb.TrcEncodeMb(mbAddr, sliceType, pic_.map, pic_.marginCopy, out);
        return 0;
    }
    switch (pic_.pass) {
        case rvcTrcFlowPicture::Pass::Transcode: {
            // Output position to decoded position: with W 12, left 1, top 1 and decW 10, address
            // 27 is column 3, row 2, giving dc 2, dr 1 and d = 12.
            const int32_t dc = mbAddr % W - pic_.left, dr = mbAddr / W - pic_.top;
            if (pic_.decoded != nullptr && dc >= 0 && dr >= 0 && dc < pic_.decW && dr < pic_.decH) {
                const size_t d = size_t(dr) * size_t(pic_.decW) + size_t(dc);
                const int32_t exact = d < pic_.exactCount && pic_.exact != nullptr ? pic_.exact[d] : 0;
                const int32_t hint = d < pic_.decodedCount ? KindHint(pic_.decoded[d], dc, dr, pic_) : 0;
                if (ns_util::rvcResult r =
                        mb.TrcLoadMbHint(pic_.decoded, pic_.decodedCount, int32_t(d), hint, exact, sliceType))
                    return r;
            } else {
                mb.TrcClearHint(kTrcComposedQp);
            }
            break;
        }
        case rvcTrcFlowPicture::Pass::Update:
        case rvcTrcFlowPicture::Pass::Key: {
            // An update keeps every macroblock whose content did not change;
            // a key picture's source is the last output everywhere.
            const bool kept = pic_.pass == rvcTrcFlowPicture::Pass::Key ||
                              (pic_.lastMap != nullptr && k <= 1 && (pic_.lastMap[n] & 15) <= 1);
            // Only slice type 0 (P) has a reference to repeat. An update picture without a last
            // map keeps nothing.
            if (kept && sliceType == 0)
                mb.TrcRepeatHint(pic_.sliceQp);
            else
                mb.TrcClearHint(pic_.sliceQp);
            break;
        }
        case rvcTrcFlowPicture::Pass::Blank: mb.TrcClearHint(pic_.sliceQp); break;
    }
    if (ns_util::rvcResult r = mb.DecideMb(mbAddr, sliceType, out)) return r;
    // Reached only on success; after an error the entry keeps the value SetPicture gave it.
    routes_[n] = mb.followed() ? kRouteFollowed : kRouteDecided;
    return 0;
}

}  // namespace ns_avc
