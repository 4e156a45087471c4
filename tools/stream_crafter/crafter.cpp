/*
 * Turns macroblock decisions into an H.264 CAVLC stream: an SPS, a PPS, the slices of an IDR
 * picture and then those of a P picture. No samples are predicted or transformed; modes, vector
 * differences and levels go out as given, and only what the syntax derives from neighbours (nC and
 * predicted intra modes) is worked out. Craft checks the size and runs a Writer, which remembers
 * the macroblocks already written, so they must be written in coding order. ParseDecisions builds
 * the Picture for Craft from text, one decision a line.
 */
#include "tools/stream_crafter/crafter.h"

#include <algorithm>
#include <sstream>

#include "codec/avc/cavlc_residual.h"
#include "codec/avc/cavlc_tables.h"
#include "codec/avc/mb_syntax_writer.h"
#include "codec/base/nal_unit.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"

namespace crafter {

using namespace ns_avc;

namespace {

// Both codes have the top bit set, so they are negative as int32_t; the code here only tests for
// non-zero.
constexpr int32_t kBadDecision = static_cast<int32_t>(0xF101FF40u);
constexpr int32_t kOverflow = static_cast<int32_t>(0xF102FFBAu);

// Coding order of the 4x4 luma blocks to raster position. Coding order finishes one 8x8 quadrant
// before the next, so index / 4 is the quadrant: index 5 is in quadrant 1 (top right) and lies at
// raster 3.
constexpr uint8_t kBlkIdxToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// What later macroblocks of the same slice see of a finished one.
struct MbState {
    int slice = -1;  // index of the slice that holds it; -1 not coded
    MbKind kind = MbKind::Pcm;
    // A block without coded residual keeps count 0, which is not the same as an unavailable block
    // in NcOfGrid.
    std::array<uint8_t, 16> nz{};     // coefficient counts, raster
    std::array<std::array<uint8_t, 4>, 2> chromaNz{};  // chroma AC counts, raster
    // The initial value is 0, so both slice writers fill in 2 (DC) before they write a macroblock.
    std::array<uint8_t, 16> modes{};  // Intra4x4 modes, raster (2 for other kinds)
};

// Keeps a reference to the picture, which must outlive it. Good for one Run: the IDR slices rely
// on every entry of mbs_ still being marked as not coded.
class Writer {
public:
    explicit Writer(const Picture& p) : p_(p), mbs_(static_cast<size_t>(p.widthMbs) * p.heightMbs) {}

    // The parameter sets go first because a decoder needs them before the slices that refer to
    // them. Returns 0 or the first error; units appended before an error stay in *out.
    int32_t Run(std::vector<uint8_t>* out) {
        sps_.SetHeader(3, 7);
        // Main profile allows the weighted prediction that the PPS may turn on; the 8x8 transform
        // and scaling lists need High (100), set below.
        sps_.profile_idc = 77;
        sps_.level_idc = 30;
        sps_.seq_parameter_set_id = 0;
        // Zero here and in the order count field below means 4 bits each, enough for the values 0
        // to 2 that the slice headers use.
        sps_.log2_max_frame_num_minus4 = 0;
        sps_.pic_order_cnt_type = 0;
        sps_.log2_max_pic_order_cnt_lsb_minus4 = 0;
        // One reference is enough, as the P picture can only predict from the IDR picture.
        sps_.max_num_ref_frames = 1;
        sps_.pic_width_in_mbs_minus1 = p_.widthMbs - 1;
        sps_.pic_height_in_map_units_minus1 = p_.heightMbs - 1;
        sps_.frame_mbs_only_flag = 1;
        sps_.direct_8x8_inference_flag = 1;
        pps_.SetHeader(3, 8);
        pps_.pic_parameter_set_id = 0;
        pps_.seq_parameter_set_id = 0;
        pps_.entropy_coding_mode_flag = 0;
        // Without this flag the slice headers could not carry the deblocking idc and offsets.
        pps_.deblocking_filter_control_present_flag = 1;
        pps_.constrained_intra_pred_flag = p_.constrainedIntra ? 1 : 0;
        pps_.weighted_pred_flag = p_.weightedPrediction ? 1 : 0;
        if (p_.transform8x8) {
            sps_.profile_idc = 100;
            // The 8x8 transform flag and the scaling lists are in the optional last part of the
            // PPS, so tailPresent goes with either.
            pps_.tailPresent = 1;
            pps_.transform_8x8_mode_flag = 1;
        }
        if (p_.scalingMatrices) {
            sps_.profile_idc = 100;
            pps_.tailPresent = 1;
            pps_.pic_scaling_matrix_present_flag = 1;
            // Lists 0 to 5 are the 4x4 ones: intra Y, Cb, Cr, then inter Y, Cb, Cr.
            for (int i = 0; i < 6; ++i) {
                pps_.pic_scaling_list_present_flag[size_t(i)] = 1;
                pps_.scalingList.Set(i, p_.lists4x4[size_t(i)].data());
            }
        }

        // The last argument is the NAL header byte, nal_ref_idc * 32 + type: 0x67 is 3 * 32 + 7,
        // the same pair SetHeader got. Slices use 0x65 (3, 5) and 0x41 (2, 1).
        if (int32_t r = Nal(out, [&](rvcCBsWriter* w) { return sps_.Process(w); }, 0x67)) return r;
        if (int32_t r = Nal(out, [&](rvcCBsWriter* w) { return pps_.Process(w); }, 0x68)) return r;
        for (size_t s = 0; s < p_.slices.size(); ++s) {
            const Slice& slice = p_.slices[s];
            // firstMb is tested for a negative value first because the sum is unsigned. In a 4x2
            // picture a slice from macroblock 6 may hold 2 macroblocks; 3 are refused.
            if (slice.firstMb < 0 || slice.firstMb + slice.mbs.size() > mbs_.size()) return kBadDecision;
            int32_t bad = 0;
            // WriteSlice reports a bad macroblock through bad and returns 0, so bad has to be
            // looked at as well as r.
            const int32_t r = Nal(out, [&](rvcCBsWriter* w) { return WriteSlice(w, static_cast<int>(s), &bad); },
                                  0x65);
            if (bad) return bad;
            if (r) return r;
        }
        // The P picture.
        std::fill(mbs_.begin(), mbs_.end(), MbState{});
        // The states were reset because slice numbers start again at 0: otherwise P slice 0 could
        // take counts from macroblocks of IDR slice 0 as its neighbours.
        for (size_t s = 0; s < p_.pSlices.size(); ++s) {
            const Slice& slice = p_.pSlices[s];
            if (slice.firstMb < 0 || slice.firstMb + slice.mbs.size() > mbs_.size()) return kBadDecision;
            int32_t bad = 0;
            const int32_t r = Nal(out, [&](rvcCBsWriter* w) { return WritePSlice(w, static_cast<int>(s), &bad); },
                                  0x41);
            if (bad) return bad;
            if (r) return r;
        }
        return 0;
    }

private:
    // Builds one NAL unit in a scratch buffer, packs it and appends it to *out. An error from
    // body, an overflow or a packing error returns before anything is appended.
    template <typename Body>
    int32_t Nal(std::vector<uint8_t>* out, Body body, uint8_t header) {
        // 1024 bytes plus 1600 a macroblock, where the samples of a PCM macroblock take 384. A 2x2
        // picture gets 1024 + 4 * 1600 = 7424 bytes.
        std::vector<uint8_t> rbsp(1024 + mbs_.size() * 1600);
        rvcCBsWriter w(rbsp.data(), static_cast<uint32_t>(rbsp.size()), nullptr);
        w.PutBits(8, header);
        if (int32_t r = body(&w)) return r;
        w.EndNalUnit();
        // Tested before the length is used, so that a cut-off unit is never packed.
        if (w.Overflowed()) return kOverflow;
        const uint32_t len = w.BytesWritten();
        // Annex B packing can lengthen the unit (start code, emulation prevention bytes), hence
        // the larger target; outLen then says how much of it is used.
        std::vector<uint8_t> packed(len * 2 + 8);
        uint32_t outLen = 0;
        if (int32_t r = ns_base::PackSingleNal(packed.data(), static_cast<uint32_t>(packed.size()), rbsp.data(), &outLen,
                                               static_cast<int32_t>(len)))
            return r;
        out->insert(out->end(), packed.begin(), packed.begin() + outLen);
        return 0;
    }

    // Neighbour macroblock in the same slice, or null.
    const MbState* Neighbour(int addr, int dx, int dy, int slice) const {
        // Column and row move separately, so a step left from column 0 gives x = -1 and not the
        // end of the row above. With 4 columns, addr 5 and dx -1 give macroblock 4, but addr 4
        // gives null. The callers only step left or up, so y needs no upper limit.
        const int x = addr % p_.widthMbs + dx, y = addr / p_.widthMbs + dy;
        if (x < 0 || y < 0 || x >= p_.widthMbs) return nullptr;
        const MbState& m = mbs_[static_cast<size_t>(y) * p_.widthMbs + x];
        // Another slice's macroblock, or one not written yet (-1), must count as unavailable,
        // because a decoder derives nC and modes within one slice.
        return m.slice == slice ? &m : nullptr;
    }

    // Errors in the QP or header come back as the return value, errors in a macroblock through
    // *bad.
    int32_t WriteSlice(rvcCBsWriter* w, int s, int32_t* bad) {
        const Slice& slice = p_.slices[s];
        rvcCSliceHdrWriter h;
        h.SetHeader(3, 5);
        h.sps = &sps_;
        h.pps = &pps_;
        h.first_mb_in_slice = slice.firstMb;
        // Types 5 to 9 also promise that every slice of the picture has the same type: 7 is I, and
        // the 5 in WritePSlice is P.
        h.slice_type = 7;
        h.pic_parameter_set_id = 0;
        h.frame_num = 0;
        h.idr_pic_id = 0;
        h.pic_order_cnt_lsb = 0;
        if (slice.qp < 0 || slice.qp > 51) return kBadDecision;
        // The header carries the QP as a difference from 26: 30 becomes 4 and 20 becomes -6.
        h.slice_qp_delta = slice.qp - 26;
        // 1 turns the loop filter off, so the deblocking fields of a Slice have an effect only in
        // the P picture.
        h.disable_deblocking_filter_idc = 1;
        if (int32_t r = h.Process(w)) return r;
        rvcCAVLCEncMBSyntax syntax;
        syntax.SetWriter(w);
        for (size_t i = 0; i < slice.mbs.size(); ++i) {
            const int addr = slice.firstMb + static_cast<int>(i);
            // A macroblock can be coded once in the IDR picture; slices that overlap stop here.
            if (mbs_[addr].slice >= 0) {
                *bad = kBadDecision;
                return 0;
            }
            if (int32_t r = WriteMb(&syntax, w, slice.mbs[i], addr, s)) {
                *bad = r;
                return 0;
            }
        }
        return 0;
    }

    // Differs from WriteSlice mainly in skipped macroblocks, which have no syntax of their own:
    // they are counted in run, and the count goes out ahead of the next coded macroblock.
    int32_t WritePSlice(rvcCBsWriter* w, int s, int32_t* bad) {
        const Slice& slice = p_.pSlices[size_t(s)];
        rvcCSliceHdrWriter h;
        h.SetHeader(2, 1);
        h.sps = &sps_;
        h.pps = &pps_;
        h.first_mb_in_slice = slice.firstMb;
        h.slice_type = 5;
        h.pic_parameter_set_id = 0;
        // One more than the IDR picture, which is a reference; the order count goes up by 2 a
        // frame.
        h.frame_num = 1;
        h.pic_order_cnt_lsb = 2;
        // Without an override the slice uses the PPS's reference count, and only entry 0 of the
        // weight tables is filled.
        h.num_ref_idx_active_override_flag = 0;
        h.num_ref_idx_l0_active_minus1 = 0;
        const Weights& wt = slice.weights;
        h.luma_log2_weight_denom = wt.lumaLog2Denom;
        h.chroma_log2_weight_denom = wt.chromaLog2Denom;
        h.luma_weight_l0_flag[0] = wt.luma ? 1 : 0;
        h.luma_weight_l0[0] = wt.lumaWeight;
        h.luma_offset_l0[0] = wt.lumaOffset;
        h.chroma_weight_l0_flag[0] = wt.chroma ? 1 : 0;
        for (int c = 0; c < 2; ++c) {
            h.chroma_weight_l0[size_t(c)][0] = wt.chromaWeight[size_t(c)];
            h.chroma_offset_l0[size_t(c)][0] = wt.chromaOffset[size_t(c)];
        }
        if (slice.qp < 0 || slice.qp > 51) return kBadDecision;
        h.slice_qp_delta = slice.qp - 26;
        // The header holds half the filter offsets, so -6 to 6 stands for -12 to 12.
        if (slice.deblockIdc < 0 || slice.deblockIdc > 2 || slice.alphaOffsetDiv2 < -6 || slice.alphaOffsetDiv2 > 6 ||
            slice.betaOffsetDiv2 < -6 || slice.betaOffsetDiv2 > 6)
            return kBadDecision;
        h.disable_deblocking_filter_idc = slice.deblockIdc;
        h.slice_alpha_c0_offset_div2 = slice.alphaOffsetDiv2;
        h.slice_beta_offset_div2 = slice.betaOffsetDiv2;
        if (int32_t r = h.Process(w)) return r;
        rvcCAVLCEncMBSyntax syntax;
        syntax.SetWriter(w);
        // Skip, Skip, Inter, Inter, Skip gives run 2, then 0 between the coded macroblocks (it
        // must still be written), then 1 at the end.
        uint32_t run = 0;
        for (size_t i = 0; i < slice.mbs.size(); ++i) {
            const MbDecision& d = slice.mbs[i];
            const int addr = slice.firstMb + static_cast<int>(i);
            // Skipped macroblocks get a state too: their neighbours see them as available with
            // zero counts.
            MbState st;
            st.slice = s;
            st.modes.fill(2);
            st.kind = d.kind;
            if (d.kind == MbKind::Skip) {
                ++run;
            } else if (d.kind == MbKind::Inter) {
                if (d.partition < 0 || d.partition > 3) {
                    *bad = kBadDecision;
                    return 0;
                }
                w->WriteUe(run);
                run = 0;
                // The partition is the mb_type itself: 0 is 16x16, 1 is two 16x8, 2 is two 8x16
                // and 3 is P_8x8.
                syntax.WriteMbType(uint32_t(d.partition), 0);
                if (d.partition == 3) {  // P_8x8: four 8x8 sub-macroblocks of one partition each
                    const uint32_t sub[4] = {0, 0, 0, 0};
                    syntax.WriteSubMbTypes(sub);
                }
                const int parts = d.partition == 0 ? 1 : d.partition == 3 ? 4 : 2;
                // The values go out as given, so mvd must already be the difference from the
                // predicted vector. No ref_idx precedes them, as the syntax leaves it out with one
                // active reference.
                for (int part = 0; part < parts; ++part) syntax.WriteMvd(part, d.mvd[size_t(part)].data());
                if (d.cbpLuma < 0 || d.cbpLuma > 15 || d.cbpChroma < 0 || d.cbpChroma > 2) {
                    *bad = kBadDecision;
                    return 0;
                }
                // Luma quadrants are bits 0 to 3 and chroma starts at bit 4: luma 15 with chroma 2
                // gives 47. Inter and intra macroblocks map this pattern to code numbers through
                // different tables.
                const int cbp = d.cbpLuma | d.cbpChroma << 4;
                syntax.WriteCbp(kCodeFromCbpInter[cbp]);
                // The QP delta and the residual are in the syntax only when some block is coded; a
                // delta of 0 keeps the slice QP.
                if (cbp) {
                    syntax.WriteQpDelta(0);
                    WriteBlocks4x4(&syntax, d, addr, s, &st);
                }
            } else if (d.kind == MbKind::Pcm) {
                w->WriteUe(run);
                run = 0;
                // P slices number the intra types after their own 0 to 4, so type 25 becomes 30.
                syntax.WriteMbType(5 + 25, 0);  // I_PCM in a P slice
                w->AlignWithZeros();
                for (uint8_t v : d.pcm) w->PutBits(8, v);
                // PCM blocks count as 16 coefficients for the nC of their neighbours, though none
                // is sent.
                st.nz.fill(16);
                for (auto& c : st.chromaNz) c.fill(16);
            } else {
                *bad = kBadDecision;  // intra macroblocks of P slices are not crafted
                return 0;
            }
            mbs_[size_t(addr)] = st;
        }
        // Skipped macroblocks at the end of the slice have no coded one after them to carry their
        // count.
        if (run) w->WriteUe(run);
        return 0;
    }

    // Writes one macroblock of an IDR slice. A bad value returns before mbs_ is updated.
    int32_t WriteMb(rvcCAVLCEncMBSyntax* syntax, rvcCBsWriter* w, const MbDecision& d, int addr, int s) {
        MbState st;
        st.slice = s;
        st.kind = d.kind;
        st.modes.fill(2);
        if (d.chromaMode < 0 || d.chromaMode > 3) return kBadDecision;
        switch (d.kind) {
            case MbKind::Pcm:
                syntax->WriteMbType(25, 1);
                // The raw samples must begin on a byte boundary: 256 luma, then 64 for each chroma
                // plane.
                w->AlignWithZeros();
                for (uint8_t v : d.pcm) w->PutBits(8, v);
                st.nz.fill(16);
                for (auto& c : st.chromaNz) c.fill(16);
                break;
            case MbKind::Intra16x16: {
                if (d.i16Mode < 0 || d.i16Mode > 3) return kBadDecision;
                // The mb_type has a single luma flag for the whole macroblock, so only no quadrant
                // or all four can be coded.
                if ((d.cbpLuma != 0 && d.cbpLuma != 15) || d.cbpChroma < 0 || d.cbpChroma > 2) return kBadDecision;
                // Mode, chroma and luma pattern are all folded into the type: mode 2, chroma 1 and
                // luma 15 give 1 + 2 + 4 + 12 = 19. That is why no WriteCbp follows.
                syntax->WriteMbType(1 + static_cast<uint32_t>(d.i16Mode) + 4u * uint32_t(d.cbpChroma) +
                                        (d.cbpLuma ? 12u : 0u),
                                    1);
                syntax->WriteIntraChromaPredMode(static_cast<uint32_t>(d.chromaMode));
                syntax->WriteQpDelta(0);
                // The DC block is always present, with the nC of block 0.
                rvcCavlcBlockRecord rec;
                rvcMakeCavlcRecord(d.lumaDc.data(), 16, &rec);
                // The DC count is not stored in st.nz, so later nC values see the AC counts only.
                syntax->WriteResidualBlockCavlc(rec, NcOf(addr, s, 0, st.nz, -1), 16);
                if (d.cbpLuma) {
                    for (int b = 0; b < 16; ++b) {
                        const int raster = kBlkIdxToRaster[b];
                        // 15 levels, as each block's DC level is already in the DC block.
                        rvcMakeCavlcRecord(d.lumaAc[size_t(b)].data(), 15, &rec);
                        syntax->WriteResidualBlockCavlc(rec, NcOf(addr, s, raster, st.nz, -1), 15);
                        st.nz[size_t(raster)] = rec.totalCoeff;
                    }
                }
                WriteChroma(syntax, d, addr, s, &st);
                break;
            }
            case MbKind::Inter:
            case MbKind::Skip:
                return kBadDecision;  // P macroblocks belong to the P picture
            case MbKind::Intra8x8: {
                // The transform flag written below is only in the syntax when the PPS turns the
                // 8x8 transform on.
                if (!p_.transform8x8) return kBadDecision;
                syntax->WriteMbType(0, 1);
                syntax->WriteTransform8x8Flag(1);
                for (int b = 0; b < 4; ++b) {
                    const uint8_t mode = d.i8Modes[size_t(b)];
                    if (mode > 8) return kBadDecision;
                    const int pred = PredictedMode8x8(addr, s, b, st.modes);
                    if (mode == pred) {
                        syntax->WritePrevIntraPredFlag(1);
                    } else {
                        syntax->WritePrevIntraPredFlag(0);
                        // The remaining eight modes are numbered with the predicted one left out.
                        // With pred 2, mode 1 is sent as 1 and mode 5 as 4.
                        syntax->WriteRemIntraPredMode(mode < pred ? mode : mode - 1u);
                    }
                    // Raster index of the quadrant's top left 4x4 block: b = 3 gives 8 + 2 = 10,
                    // and the mode fills 10, 11, 14 and 15. Intra4x4 neighbours can then read it
                    // like their own modes.
                    const int r0 = 8 * (b >> 1) + 2 * (b & 1);
                    for (int k : {0, 1, 4, 5}) st.modes[size_t(r0 + k)] = mode;
                }
                syntax->WriteIntraChromaPredMode(static_cast<uint32_t>(d.chromaMode));
                if (d.cbpLuma < 0 || d.cbpLuma > 15 || d.cbpChroma < 0 || d.cbpChroma > 2) return kBadDecision;
                const int cbp = d.cbpLuma | d.cbpChroma << 4;
                syntax->WriteCbp(kCodeFromCbpIntra[cbp]);
                if (cbp) {
                    syntax->WriteQpDelta(0);
                    WriteBlocks8x8(syntax, d, addr, s, &st);
                }
                break;
            }
            case MbKind::Intra4x4: {
                syntax->WriteMbType(0, 1);
                for (int b = 0; b < 16; ++b) {
                    const int raster = kBlkIdxToRaster[b];
                    const uint8_t mode = d.i4Modes[b];
                    if (mode > 8) return kBadDecision;
                    const int pred = PredictedMode(addr, s, raster, st.modes);
                    if (mode == pred) {
                        syntax->WritePrevIntraPredFlag(1);
                    } else {
                        syntax->WritePrevIntraPredFlag(0);
                        syntax->WriteRemIntraPredMode(mode < pred ? mode : mode - 1u);
                    }
                    // Stored at once, because the next blocks of this macroblock predict from it.
                    st.modes[raster] = mode;
                }
                syntax->WriteIntraChromaPredMode(static_cast<uint32_t>(d.chromaMode));
                if (d.cbpLuma < 0 || d.cbpLuma > 15 || d.cbpChroma < 0 || d.cbpChroma > 2) return kBadDecision;
                const int cbp = d.cbpLuma | d.cbpChroma << 4;
                syntax->WriteCbp(kCodeFromCbpIntra[cbp]);
                if (cbp) {
                    syntax->WriteQpDelta(0);
                    WriteBlocks4x4(syntax, d, addr, s, &st);
                }
                break;
            }
        }
        // Neighbours see the macroblock from here on; its own blocks worked from st until now.
        mbs_[addr] = st;
        return 0;
    }

    // The residual of a macroblock coded with 4x4 transforms: the luma blocks
    // of the quadrants cbpLuma names (16 levels each), then chroma.
    void WriteBlocks4x4(rvcCAVLCEncMBSyntax* syntax, const MbDecision& d, int addr, int s, MbState* st) {
        rvcCavlcBlockRecord rec;
        for (int b = 0; b < 16; ++b) {
            const int raster = kBlkIdxToRaster[b];
            // A cbpLuma of 5 (binary 0101) codes blocks 0 to 3 and 8 to 11; the others keep count
            // 0.
            if (!((d.cbpLuma >> (b / 4)) & 1)) continue;
            rvcMakeCavlcRecord(d.luma4x4[size_t(b)].data(), 16, &rec);
            syntax->WriteResidualBlockCavlc(rec, NcOf(addr, s, raster, st->nz, -1), 16);
            // Blocks to the right and below read this count for their nC, so it must be set before
            // they are written.
            st->nz[size_t(raster)] = rec.totalCoeff;
        }
        WriteChroma(syntax, d, addr, s, st);
    }

    // The residual of a macroblock coded with 8x8 transforms: each 8x8 block
    // cbpLuma names as four 4x4 blocks, block i taking scan positions 4k + i,
    // then chroma.
    void WriteBlocks8x8(rvcCAVLCEncMBSyntax* syntax, const MbDecision& d, int addr, int s, MbState* st) {
        rvcCavlcBlockRecord rec;
        for (int b = 0; b < 16; ++b) {
            const int raster = kBlkIdxToRaster[b];
            if (!((d.cbpLuma >> (b / 4)) & 1)) continue;
            std::array<int16_t, 16> levels{};
            // Interleaves the 64 levels: the second block (b % 4 is 1) gets positions 1, 5, 9 and
            // so on up to 61.
            for (int k = 0; k < 16; ++k) levels[size_t(k)] = d.luma8x8[size_t(b / 4)][size_t(4 * k + b % 4)];
            rvcMakeCavlcRecord(levels.data(), 16, &rec);
            syntax->WriteResidualBlockCavlc(rec, NcOf(addr, s, raster, st->nz, -1), 16);
            st->nz[size_t(raster)] = rec.totalCoeff;
        }
        WriteChroma(syntax, d, addr, s, st);
    }

    // Chroma DC of both planes when cbpChroma is 1 or 2, then the AC blocks when 2.
    void WriteChroma(rvcCAVLCEncMBSyntax* syntax, const MbDecision& d, int addr, int s, MbState* st) {
        rvcCavlcBlockRecord rec;
        if (d.cbpChroma) {
            for (int c = 0; c < 2; ++c) {
                rvcMakeCavlcRecord(d.chromaDc[size_t(c)].data(), 4, &rec);
                // The table for chroma DC does not depend on neighbours; 17 is outside the 0 to 16
                // of coefficient counts and is passed in place of an nC.
                syntax->WriteResidualBlockCavlc(rec, 17, 4);
            }
        }
        if (d.cbpChroma == 2) {
            // All AC blocks of one plane come before the other plane's, each with counts from its
            // own plane.
            for (int c = 0; c < 2; ++c)
                for (int b = 0; b < 4; ++b) {
                    rvcMakeCavlcRecord(d.chromaAc[size_t(c)][size_t(b)].data(), 15, &rec);
                    syntax->WriteResidualBlockCavlc(rec, NcOf(addr, s, b, st->chromaNz[size_t(c)], c), 15);
                    st->chromaNz[size_t(c)][size_t(b)] = rec.totalCoeff;
                }
        }
    }

    // nC of a 4x4 block (raster index within its 4x4 luma grid, or 2x2
    // chroma grid when plane is 0 or 1) from the blocks left and above,
    // inside the macroblock or in neighbours of the same slice.
    int32_t NcOf(int addr, int s, int raster, const std::array<uint8_t, 16>& cur, int plane) const {
        return NcOfGrid(addr, s, raster, cur.data(), plane);
    }
    int32_t NcOf(int addr, int s, int raster, const std::array<uint8_t, 4>& cur, int plane) const {
        return NcOfGrid(addr, s, raster, cur.data(), plane);
    }
    // Does the work for both NcOf overloads, which differ only in the size of cur.
    int32_t NcOfGrid(int addr, int s, int raster, const uint8_t* cur, int plane) const {
        const int n = plane < 0 ? 4 : 2;
        const int x = raster % n, y = raster / n;
        auto count = [&](const MbState* m, int idx) {
            return plane < 0 ? m->nz[size_t(idx)] : m->chromaNz[size_t(plane)][size_t(idx)];
        };
        // -1 marks an unavailable side, unlike a count of 0: left 5 with nothing above gives 5,
        // but left 5 with 0 above gives (5 + 0 + 1) >> 1 = 3.
        int a = -1, b = -1;
        if (x > 0) {
            a = cur[raster - 1];
        } else if (const MbState* m = Neighbour(addr, -1, 0, s)) {
            // Same row, last column of the left macroblock: luma raster 4 gives 4 + 4 - 1 = 7.
            a = count(m, raster + n - 1);
        }
        if (y > 0) {
            b = cur[raster - n];
        } else if (const MbState* m = Neighbour(addr, 0, -1, s)) {
            // Same column, bottom row of the macroblock above: luma raster 2 gives 2 + 4 * 3 = 14,
            // chroma raster 1 gives 1 + 2 = 3.
            b = count(m, raster + n * (n - 1));
        }
        if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
        if (a >= 0) return a;
        if (b >= 0) return b;
        return 0;
    }

    // Intra8x8PredMode prediction of 8x8 block b: min of the neighbouring
    // blocks' modes (an Intra4x4 neighbour gives its 4x4 block 1 (left) or
    // 2 (above) of the adjacent 8x8 block; other kinds 2); 2 when either
    // macroblock is unavailable.
    int PredictedMode8x8(int addr, int s, int b, const std::array<uint8_t, 16>& cur) const {
        const int bx = b & 1, by = b >> 1;
        auto modeOf = [&](const MbState* m, int b8, int sub) -> int {
            if (m->kind == MbKind::Intra8x8) return m->modes[size_t(8 * (b8 >> 1) + 2 * (b8 & 1))];
            if (m->kind == MbKind::Intra4x4) return m->modes[kBlkIdxToRaster[4 * b8 + sub]];
            return 2;
        };
        int a, up;
        if (bx > 0) {
            // Each quadrant's mode fills its four cells, so reading the top left one is enough.
            a = cur[size_t(8 * by)];
        } else {
            const MbState* m = Neighbour(addr, -1, 0, s);
            // One missing neighbour settles the result as 2, even if the other side has mode 0 or
            // 1.
            if (!m) return 2;
            // For b = 2 this is quadrant 3 of the left macroblock; if that is Intra4x4, its block
            // 4 * 3 + 1 = 13, at raster 11.
            a = modeOf(m, 2 * by + 1, 1);
        }
        if (by > 0) {
            up = cur[size_t(2 * bx)];
        } else {
            const MbState* m = Neighbour(addr, 0, -1, s);
            if (!m) return 2;
            up = modeOf(m, 2 + bx, 2);
        }
        return std::min(a, up);
    }

    // Intra4x4PredMode prediction: min of the left and upper blocks' modes,
    // 2 when either is unavailable (or inter under constrained intra).
    int PredictedMode(int addr, int s, int raster, const std::array<uint8_t, 16>& cur) const {
        const int x = raster % 4, y = raster / 4;
        int a, b;
        if (x > 0) {
            a = cur[raster - 1];
        } else {
            const MbState* m = Neighbour(addr, -1, 0, s);
            if (!m) return 2;
            // The kind needs no test: Intra8x8 fills all 16 cells, and kinds without modes hold 2.
            a = m->modes[raster + 3];
        }
        if (y > 0) {
            b = cur[raster - 4];
        } else {
            const MbState* m = Neighbour(addr, 0, -1, s);
            if (!m) return 2;
            b = m->modes[raster + 12];
        }
        return std::min(a, b);
    }

    const Picture& p_;
    // One entry per macroblock in raster order; the only state the slices of a picture share.
    std::vector<MbState> mbs_;
    rvcCSpsWriter sps_;
    rvcCPpsWriter pps_;
};

}  // namespace

// Returns 0 with the stream in *out. A side outside 1 to 64 macroblocks (at most 1024 samples) is
// refused before the Writer sizes its table from it and before *out is cleared.
int32_t Craft(const Picture& picture, std::vector<uint8_t>* out) {
    if (picture.widthMbs < 1 || picture.heightMbs < 1 || picture.widthMbs > 64 || picture.heightMbs > 64)
        return kBadDecision;
    out->clear();
    Writer w(picture);
    return w.Run(out);
}

// The first word of a line picks its meaning, and a macroblock line adds to the latest slice. On
// an error it returns false with the line number in *error, and *picture keeps what was read so
// far. The text has no words for residual levels, scaling lists or weights; a caller can set those
// in the Picture.
bool ParseDecisions(const std::string& text, Picture* picture, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    bool inP = false;
    *picture = Picture{};
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream ls(line);
        std::string word;
        // Blank lines and comments are skipped after being counted, so messages give the true line
        // number.
        if (!(ls >> word) || word[0] == '#') continue;
        auto fail = [&](const char* what) {
            *error = "line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        if (word == "picture") {
            if (!(ls >> picture->widthMbs >> picture->heightMbs)) return fail("picture <widthMbs> <heightMbs>");
            std::string opt;
            while (ls >> opt) {
                if (opt == "constrained") picture->constrainedIntra = true;
                else if (opt == "transform8x8") picture->transform8x8 = true;
                else return fail("picture options: constrained, transform8x8");
            }
            continue;
        }
        if (word == "slice" || word == "pslice") {
            Slice s;
            if (!(ls >> s.firstMb)) return fail("slice <firstMb>");
            std::string opt;
            while (ls >> opt) {
                // A missing or malformed number makes the condition false, and the line ends in
                // the failure below.
                if (opt == "qp" && (ls >> s.qp)) continue;
                if (word == "pslice" && opt == "deblock" && (ls >> s.deblockIdc >> s.alphaOffsetDiv2 >> s.betaOffsetDiv2))
                    continue;
                return fail("slice options: qp <q>; pslice also deblock <idc> <alpha> <beta>");
            }
            (word == "slice" ? picture->slices : picture->pSlices).push_back(s);
            // Macroblock lines go to the picture of the latest slice line, so the two kinds of
            // slice may be mixed in the text.
            inP = word == "pslice";
            continue;
        }
        std::vector<Slice>& slices = inP ? picture->pSlices : picture->slices;
        if (slices.empty()) {
            return fail("macroblock before the first slice");
        } else if (word == "i8") {
            MbDecision d;
            d.kind = MbKind::Intra8x8;
            int v;
            for (int i = 0; i < 4; ++i) {
                // Checked as an int, since the cast to uint8_t would turn 256 into a valid 0.
                if (!(ls >> v) || v < 0 || v > 8) return fail("i8 needs 4 modes 0..8 and a chroma mode");
                d.i8Modes[size_t(i)] = static_cast<uint8_t>(v);
            }
            // Only read here; WriteMb checks that it is 0 to 3.
            if (!(ls >> d.chromaMode)) return fail("i8 needs a chroma mode");
            slices.back().mbs.push_back(d);
        } else if (word == "p") {
            MbDecision d;
            d.kind = MbKind::Inter;
            if (!(ls >> d.partition >> d.mvd[0][0] >> d.mvd[0][1])) return fail("p <partition> <mvd x> <mvd y> ...");
            // Partition 0 takes one mvd, 1 and 2 take two, and 3 takes four. Other partition
            // numbers pass here and are refused by WritePSlice.
            if (d.partition != 0 && !(ls >> d.mvd[1][0] >> d.mvd[1][1])) return fail("p: two partitions need two mvds");
            if (d.partition == 3 && !(ls >> d.mvd[2][0] >> d.mvd[2][1] >> d.mvd[3][0] >> d.mvd[3][1]))
                return fail("p: P_8x8 needs four mvds");
            slices.back().mbs.push_back(d);
        } else if (word == "skip") {
            MbDecision d;
            // Accepted after either kind of slice line; WriteMb refuses it in an IDR slice.
            d.kind = MbKind::Skip;
            slices.back().mbs.push_back(d);
        } else if (word == "pcm") {
            MbDecision d;
            d.kind = MbKind::Pcm;
            int v;
            for (int i = 0; i < 384; ++i) {
                if (!(ls >> v) || v < 0 || v > 255) return fail("pcm needs 384 samples 0..255");
                d.pcm[i] = static_cast<uint8_t>(v);
            }
            slices.back().mbs.push_back(d);
        } else if (word == "i16") {
            MbDecision d;
            d.kind = MbKind::Intra16x16;
            if (!(ls >> d.i16Mode >> d.chromaMode)) return fail("i16 <mode> <chroma mode>");
            slices.back().mbs.push_back(d);
        } else if (word == "i4") {
            MbDecision d;
            d.kind = MbKind::Intra4x4;
            int v;
            for (int i = 0; i < 16; ++i) {
                if (!(ls >> v) || v < 0 || v > 8) return fail("i4 needs 16 modes 0..8 and a chroma mode");
                d.i4Modes[i] = static_cast<uint8_t>(v);
            }
            if (!(ls >> d.chromaMode)) return fail("i4 needs a chroma mode");
            slices.back().mbs.push_back(d);
        } else {
            return fail("unknown decision");
        }
    }
    return true;
}

}  // namespace crafter
