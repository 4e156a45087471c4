// The transcoder's per-macroblock flow through the encoder core: the core
// codes the output picture's slices with the transcoder's macroblock
// encoders (one per slice job slot, built through the factory of this
// object) and asks this object, as its decision, for every macroblock in
// turn; it hands the macroblock to its slot's encoder:
//   - a margin macroblock (composition kind 0) to a margin routine, I or P
//     by the slice type;
//   - a macroblock of a transcoded picture at a decoded position to
//     TrcLoadMbHint (the decoded macroblock; a decoded P_Skip whose
//     reference block comes within 3 samples of a decoded-picture edge that
//     borders a margin becomes a P_L0_16x16 hint) and the decision;
//   - a macroblock of an update picture that repeats reference 0 in place
//     to the decision with a repeat hint;
//   - any other to the decision, cleared, at 24 (transcoded pictures) or
//     at the slice QP (update and key pictures).
//
// Threads: SetPicture on the caller's thread between pictures; the slots'
// calls each from the thread coding that slot's slice.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "codec/avc/transcoder/trc_mb_encoder.h"
#include "codec/enc_core/enc_core.h"

namespace ns_avc {

namespace trc_error {
// A slice job slot without a transcoder macroblock encoder.
inline constexpr ns_util::rvcResult kNoSlotEncoder = static_cast<ns_util::rvcResult>(0xfe14fff6u);
}  // namespace trc_error

// What one output picture's macroblocks are coded from.
struct rvcTrcFlowPicture {
    enum class Pass { Transcode, Update, Key, Blank };
    Pass pass = Pass::Blank;
    int32_t widthMbs = 0, heightMbs = 0;
    const uint32_t* map = nullptr;      // the composition map (widthMbs x heightMbs)
    const uint32_t* lastMap = nullptr;  // the last output picture's (update pictures)
    const uint32_t* refMap = nullptr;   // reference 0's (null: none)
    int32_t sliceQp = 26;
    // Transcoded pictures: the decoded macroblocks (null: none), the decoded
    // grid and its place in the output, the decoder's exact copies (one
    // byte per decoded macroblock), and whether decoded motion may be reused.
    const rvcTrcHintEntry* decoded = nullptr;
    size_t decodedCount = 0;
    int32_t decW = 0, decH = 0, left = 0, top = 0;
    const uint8_t* exact = nullptr;
    size_t exactCount = 0;
    uint32_t motionReuse = 0;
    // Margin macroblocks of P slices may copy reference 0 (not when it is weighted).
    bool marginCopy = true;
};

class rvcCTrcSliceFlow : public rvcIMbDecision {
public:
    // The factory that builds the slots' transcoder macroblock encoders for the core.
    rvcCEncoderCore::MbEncoderFactory Factory(uint32_t cpuFlags);

    // The next picture; the record's arrays stay valid until it is coded.
    void SetPicture(const rvcTrcFlowPicture& picture);

    // The decoded kind hint of decoded macroblock e at decoded column dc, row dr.
    static int32_t KindHint(const rvcTrcHintEntry& e, int32_t dc, int32_t dr, const rvcTrcFlowPicture& p);

    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) override;
    ns_util::rvcResult BeginSlice(const rvcMbDecisionSlice& slice) override;
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     rvcMbDecisionRecord* out) override;

    // Per macroblock of the last picture: 1 where the decoded (or repeat)
    // decision was followed, 2 where a margin routine decided it, 0 where it
    // was decided afresh.
    const std::vector<uint8_t>& routes() const { return routes_; }
    int32_t followedCount() const;
    rvcCTrcScMbEncoder* slot(int32_t i) { return slots_[size_t(i)]; }

    static constexpr uint8_t kRouteDecided = 0, kRouteFollowed = 1, kRouteMargin = 2;

private:
    rvcTrcFlowPicture pic_;
    std::array<rvcCTrcScMbEncoder*, rvcCEncoderCore::kMaxSlices> slots_{};
    std::vector<uint8_t> routes_;
};

}  // namespace ns_avc
