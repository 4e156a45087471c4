/*
 * Writes small H.264 streams in memory: a parameter set pair, or a single CABAC slice with chosen
 * macroblocks or raw bytes. Each of them goes through one helper that writes the NAL header byte,
 * runs a callback for the contents and packs the result, and a failure comes back as an empty
 * vector. For macroblocks, a set of per-picture arrays holds what the syntax writer looks up about
 * neighbours, so it must be moved to each address before that macroblock is written and updated
 * with its kind and cbp. Slices build their own copy of the parameter sets, so the dimensions
 * passed must equal those used for the SPS.
 */
#include "tests/codec/decoder/cabac_craft_support.h"

#include "codec/avc/cabac_init_pairs.h"
#include "codec/avc/mb_record.h"
#include "codec/avc/mb_syntax_writer.h"
#include "codec/base/enc_bitstream.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"

#include <functional>
#include <memory>

namespace dec_test {

namespace {

using namespace ns_avc;

// The parameter sets that every slice header is written against. The slice functions pass
// transform8x8 as false even if the stream's PPS has it on: the slice header does not depend on
// it, and I_PCM, Intra16x16 and P_Skip macroblocks carry no transform_size_8x8_flag.
struct Headers {
    rvcCSpsWriter sps;
    rvcCPpsWriter pps;
    Headers(int wMbs, int hMbs, bool transform8x8) {
        sps.SetHeader(3, 7);
        sps.profile_idc = 100;
        sps.level_idc = 40;
        sps.seq_parameter_set_id = 0;
        sps.log2_max_frame_num_minus4 = 0;
        // With type 2 the output order follows the decoding order, and slice headers carry no
        // picture order count fields.
        sps.pic_order_cnt_type = 2;
        sps.max_num_ref_frames = 1;
        sps.pic_width_in_mbs_minus1 = wMbs - 1;
        sps.pic_height_in_map_units_minus1 = hMbs - 1;
        sps.frame_mbs_only_flag = 1;
        sps.direct_8x8_inference_flag = 1;
        pps.SetHeader(3, 8);
        pps.pic_parameter_set_id = 0;
        pps.seq_parameter_set_id = 0;
        pps.entropy_coding_mode_flag = 1;
        // Without this flag the slice header could not carry disable_deblocking_filter_idc, which
        // WriteHeader sets to 1.
        pps.deblocking_filter_control_present_flag = 1;
        if (transform8x8) {
            pps.tailPresent = 1;
            pps.transform_8x8_mode_flag = 1;
        }
    }
};

// One NAL unit; body writes after the header byte and leaves the writer
// byte-aligned (or calls EndNalUnit itself).
std::vector<uint8_t> Nal(uint8_t header, size_t capacity, const std::function<bool(rvcCBsWriter*)>& body) {
    // The extra 1024 bytes leave room for the NAL and slice headers, so callers size only the
    // payload.
    std::vector<uint8_t> rbsp(capacity + 1024);
    rvcCBsWriter w(rbsp.data(), static_cast<uint32_t>(rbsp.size()), nullptr);
    w.PutBits(8, header);
    if (!body(&w) || w.Overflowed()) return {};
    w.FlushToByte();
    const uint32_t len = w.BytesWritten();
    // Emulation prevention adds at most one byte for every two, so 100 bytes grow to 150 at worst
    // and the doubled size is enough.
    std::vector<uint8_t> packed(size_t(len) * 2 + 8);
    uint32_t outLen = 0;
    if (ns_base::PackSingleNal(packed.data(), static_cast<uint32_t>(packed.size()), rbsp.data(), &outLen,
                               static_cast<int32_t>(len)) != 0)
        return {};
    packed.resize(outLen);
    return packed;
}

void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& a) { out->insert(out->end(), a.begin(), a.end()); }

bool WriteHeader(rvcCBsWriter* w, const Headers& hs, const CabacCraftSlice& s) {
    rvcCSliceHdrWriter h;
    h.SetHeader(s.idr ? 3 : 2, s.idr ? 5 : 1);
    h.sps = &hs.sps;
    h.pps = &hs.pps;
    h.first_mb_in_slice = s.firstMb;
    h.slice_type = s.idr ? 7 : 5;
    h.pic_parameter_set_id = 0;
    // A P picture always has frame_num 1, so it fits directly after an IDR picture.
    h.frame_num = s.idr ? 0 : 1;
    h.idr_pic_id = s.idrPicId;
    h.cabac_init_idc = s.cabacInitIdc;
    if (!s.idr) {
        // Always overridden, so refCount decides the list size whatever the PPS default is.
        h.num_ref_idx_active_override_flag = 1;
        h.num_ref_idx_l0_active_minus1 = s.refCount - 1;
    }
    // Coded as a distance from 26: a sliceQp of 30 is written as 4.
    h.slice_qp_delta = s.sliceQp - 26;
    h.disable_deblocking_filter_idc = 1;
    if (h.Process(w) != 0) return false;
    // CABAC slice data must start on a byte boundary, and the padding bits before it are ones.
    w->AlignWithOnes();
    return true;
}

// The writer's view of the macroblocks written so far.
struct Arrays {
    int w;
    std::vector<uint32_t> sliceIds, cbf;
    std::vector<uint8_t> kinds, chromaModes;
    std::vector<std::array<int8_t, 4>> refIdx;
    std::vector<int32_t> cbps;
    std::vector<std::array<rvcMv, 16>> mvds;
    rvcMbInfoArrays arrays;
    rvcMbCursor cursor;
    rvcMbContext ctx;
    Arrays(int wMbs, int hMbs) : w(wMbs) {
        const size_t n = size_t(wMbs) * size_t(hMbs);
        sliceIds.assign(n, 0);
        cbf.assign(n, 0);
        kinds.assign(n, 0);
        chromaModes.assign(n, 0);
        refIdx.resize(n);
        cbps.assign(n, 0);
        mvds.resize(n);
        // These pointers refer to the vectors above, so the vectors must not be resized and the
        // object must not be copied: a copy would still point into the original.
        arrays.sliceIds = sliceIds.data();
        arrays.mbKinds = kinds.data();
        arrays.chromaModes = chromaModes.data();
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
        arrays.cbps = cbps.data();
        arrays.cbfBits = cbf.data();
        arrays.mvds = reinterpret_cast<rvcMv(*)[16]>(mvds.data());
        ctx.widthMbs = static_cast<uint16_t>(wMbs);
    }
    // Makes addr the current macroblock and resets its entries. With w = 4, address 7 becomes mbX
    // 3, mbY 1.
    void Seek(int addr) {
        rvcSeekMbCursor(&cursor, arrays, static_cast<uint32_t>(addr));
        ctx.mbX = static_cast<uint16_t>(addr % w);
        ctx.mbY = static_cast<uint16_t>(addr / w);
        const bool left = ctx.mbX > 0, top = ctx.mbY > 0;
        // Only the picture's edges limit the neighbours. That holds because the macroblocks are
        // written in raster order from address 0 in a single slice.
        ctx.neighbourAvail = static_cast<uint8_t>((left ? avail::kLeft : 0) | (top ? avail::kTop : 0));
        sliceIds[size_t(addr)] = 1;
        *cursor.cbp = 0;
        *cursor.cbfBits = 0;
        *cursor.chromaMode = 0;
        // Minus one marks the four partitions as using no reference, which is right for intra
        // macroblocks; P_Skip overwrites it with 0.
        std::fill_n(cursor.refIdx, 4, int8_t{-1});
    }
};

}  // namespace

std::vector<uint8_t> CabacCraftParameterSets(int wMbs, int hMbs, bool transform8x8) {
    const Headers hs(wMbs, hMbs, transform8x8);
    std::vector<uint8_t> out;
    // The comma expression calls EndNalUnit only after Process has succeeded; otherwise the
    // callback returns false and Nal gives an empty vector.
    Append(&out, Nal(0x67, 256, [&](rvcCBsWriter* w) { return hs.sps.Process(w) == 0 && (w->EndNalUnit(), true); }));
    Append(&out, Nal(0x68, 256, [&](rvcCBsWriter* w) { return hs.pps.Process(w) == 0 && (w->EndNalUnit(), true); }));
    return out;
}

std::vector<uint8_t> CabacCraftIntraPicture(int wMbs, int hMbs, int sliceQp, int idrPicId,
                                            const std::vector<CabacCraftMb>& mbs, bool endSlice) {
    CabacCraftSlice s;
    s.sliceQp = sliceQp;
    s.idrPicId = idrPicId;
    return CabacCraftPicture(wMbs, hMbs, s, mbs, endSlice);
}

std::vector<uint8_t> CabacCraftPicture(int wMbs, int hMbs, const CabacCraftSlice& s,
                                       const std::vector<CabacCraftMb>& mbs, bool endSlice) {
    if (mbs.size() != size_t(wMbs) * size_t(hMbs)) return {};
    const Headers hs(wMbs, hMbs, false);
    Arrays a(wMbs, hMbs);
    // Starts as a failure, so a factory that never sets the result is not taken for a success.
    ns_util::rvcResult r = 1;
    std::unique_ptr<rvcCABACEncMBSyntax> syntax(
        CreateCabacEncMBSyntax(1, 0, &r, 0, &a.ctx, &a.cursor, kCabacInitPairs));
    if (!syntax || r != 0) return {};
    const int32_t intra = s.idr ? 1 : 0;
    // Allows 1200 bytes per macroblock, well above the 384 samples of I_PCM. Running over is
    // caught by the overflow check in Nal.
    return Nal(s.idr ? 0x65 : 0x41, mbs.size() * 1200, [&](rvcCBsWriter* w) {
        if (!WriteHeader(w, hs, s)) return false;
        syntax->InitContexts(s.idr ? kCabacSetI : s.cabacInitIdc, s.sliceQp);
        syntax->SetWriter(w);
        for (size_t i = 0; i < mbs.size(); ++i) {
            a.Seek(static_cast<int>(i));
            const CabacCraftMb& m = mbs[i];
            if (!intra) {
                // The skip flag exists only in P slices. A skipped macroblock consists of this
                // flag and end_of_slice_flag.
                syntax->WriteSkipFlag(m.skip ? 1 : 0);
                if (m.skip) {
                    *a.cursor.mbKind = mbkind::kPSkip;
                    std::fill_n(a.cursor.refIdx, 4, int8_t{0});
                    syntax->WriteEndOfSlice(i + 1 == mbs.size() && endSlice ? 1 : 0);
                    continue;
                }
            }
            const uint32_t typeBase = intra ? 0 : 5;
            if (m.pcm) {
                syntax->WriteMbType(typeBase + 25, intra);
                // PCM samples bypass the arithmetic coder and go straight to the bit writer. The
                // coder must be restarted after them and before end_of_slice_flag is written.
                for (uint8_t v : m.samples) w->PutBits(8, v);
                syntax->RestartAfterPcm();
                *a.cursor.mbKind = mbkind::kIPcm;
                *a.cursor.cbp = 63;
                *a.cursor.cbfBits = cbf::kPcm;
            } else {
                // I_16x16 with DC prediction, no chroma, luma AC as asked.
                syntax->WriteMbType(typeBase + 3 + (m.luma ? 12 : 0), intra);
                *a.cursor.mbKind = mbkind::kI16x16;
                *a.cursor.cbp = m.luma ? 15 : 0;
                syntax->WriteIntraChromaPredMode(0);
                syntax->WriteQpDelta(m.qpDelta);
                auto count = [](const std::array<int16_t, 16>& v) {
                    int n = 0;
                    for (int16_t x : v) n += x != 0;
                    return n;
                };
                // Intra16x16 always has its DC block, even when all levels are zero; the AC blocks
                // follow only when the type announced them.
                syntax->WriteResidualBlock(m.dc.data(), count(m.dc), 0, 0, 1);
                if (m.luma)
                    for (int b = 0; b < 16; ++b)
                        syntax->WriteResidualBlock(m.ac[size_t(b)].data(), count(m.ac[size_t(b)]), 1,
                                                   kBlkIdxToRaster[b], 1);
            }
            syntax->WriteEndOfSlice(i + 1 == mbs.size() && endSlice ? 1 : 0);
        }
        // Without the final flush the engine's pending bits are dropped.
        return true;
    });
}

std::vector<uint8_t> CabacCraftRawSlice(int wMbs, int hMbs, const CabacCraftSlice& slice, const uint8_t* data,
                                        size_t size) {
    const Headers hs(wMbs, hMbs, false);
    // Only the header is well formed: the given bytes follow as they are, with no
    // end_of_slice_flag added. With size 0 the unit ends after the alignment bits.
    return Nal(slice.idr ? 0x65 : 0x41, size, [&](rvcCBsWriter* w) {
        if (!WriteHeader(w, hs, slice)) return false;
        for (size_t i = 0; i < size; ++i) w->PutBits(8, data[i]);
        return true;
    });
}

}  // namespace dec_test
