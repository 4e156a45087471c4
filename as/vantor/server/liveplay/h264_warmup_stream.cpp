#include "as/vantor/server/liveplay/h264_warmup_stream.h"

#include <cstddef>

namespace ns_liveplay {
namespace {

constexpr int sequence_id = 31, picture_id = 255;
constexpr int log2_max_frame_num = 4;  // frame numbers 0..15

// Bits of one NAL unit's payload, most significant first.
class rbsp_writer {
public:
    void bits(int n, uint32_t value) {
        for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void bit(uint32_t b) {
        current_ = uint8_t(current_ << 1 | (b & 1u));
        if (++filled_ == 8) {
            bytes_.push_back(current_);
            current_ = 0;
            filled_ = 0;
        }
    }
    // Exp-Golomb codes.
    void ue(uint32_t v) {
        const uint32_t x = v + 1;
        const int length = 32 - __builtin_clz(x);
        bits(length - 1, 0);
        bits(length, x);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    // rbsp_trailing_bits: a stop bit, then zeros to the byte boundary.
    std::vector<uint8_t> finish() {
        bit(1);
        while (filled_ != 0) bit(0);
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
    uint8_t current_ = 0;
    int filled_ = 0;
};

// A start code, the NAL header and the payload with emulation prevention.
void append_nal(std::vector<uint8_t>& out, int ref_idc, int type, const std::vector<uint8_t>& rbsp) {
    out.insert(out.end(), {0, 0, 0, 1, uint8_t(ref_idc << 5 | type)});
    int zeros = 0;
    for (const uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

std::vector<uint8_t> sequence_parameters(int mbs_wide, int mbs_high, int crop_right, int crop_bottom, int references) {
    rbsp_writer w;
    w.bits(8, 66);    // profile: Baseline
    w.bits(8, 0xC0);  // constraint_set0 and set1: Constrained Baseline
    w.bits(8, 51);    // level 5.1
    w.ue(sequence_id);
    w.ue(log2_max_frame_num - 4);
    w.ue(2);  // picture order type 2
    w.ue(uint32_t(references));
    w.bit(0);  // no gaps in frame numbers
    w.ue(uint32_t(mbs_wide - 1));
    w.ue(uint32_t(mbs_high - 1));
    w.bit(1);  // frames only
    w.bit(1);  // direct 8x8 inference
    const bool crop = crop_right != 0 || crop_bottom != 0;
    w.bit(crop ? 1 : 0);
    if (crop) {  // in units of two pixels (4:2:0)
        w.ue(0);
        w.ue(uint32_t(crop_right / 2));
        w.ue(0);
        w.ue(uint32_t(crop_bottom / 2));
    }
    // VUI: square pixels (aspect_ratio_idc 1), as screens have and senders
    // say; nothing else (no colour description, timing or reordering hint).
    w.bit(1);
    w.bit(1);
    w.bits(8, 1);
    for (int flag = 0; flag < 8; ++flag) w.bit(0);  // overscan .. bitstream restriction
    return w.finish();
}

std::vector<uint8_t> picture_parameters() {
    rbsp_writer w;
    w.ue(picture_id);
    w.ue(sequence_id);
    w.bit(0);  // CAVLC
    w.bit(0);  // no field order flag in slices
    w.ue(0);   // one slice group
    w.ue(0);   // one reference in list 0
    w.ue(0);   // and in list 1
    w.bit(0);  // no weighted prediction
    w.bits(2, 0);
    w.se(0);   // picture QP 26
    w.se(0);
    w.se(0);   // chroma QP offset
    w.bit(1);  // deblocking control in slice headers
    w.bit(0);  // no constrained intra prediction
    w.bit(0);  // no redundant pictures
    return w.finish();
}

// The slice header fields after frame_num that both slice kinds share here.
void deblocking_on(rbsp_writer& w) {
    w.se(0);  // slice QP delta
    w.ue(0);  // deblocking on
    w.se(0);
    w.se(0);
}

std::vector<uint8_t> idr_slice(int macroblocks) {
    rbsp_writer w;
    w.ue(0);  // first macroblock
    w.ue(7);  // I slice, every slice of the picture
    w.ue(picture_id);
    w.bits(log2_max_frame_num, 0);
    w.ue(0);   // idr_pic_id
    w.bit(0);  // no_output_of_prior_pics
    w.bit(0);  // not long-term
    deblocking_on(w);
    // Every macroblock Intra 16x16, DC prediction, no coefficients: mb_type 3
    // (00100), chroma DC prediction (1), QP delta 0 (1), the luma DC block's
    // coeff_token for no coefficients with no coded neighbours (1).
    for (int i = 0; i < macroblocks; ++i) w.bits(8, 0x27);
    return w.finish();
}

std::vector<uint8_t> skipped_p_slice(int macroblocks, int frame_num) {
    rbsp_writer w;
    w.ue(0);  // first macroblock
    w.ue(5);  // P slice, every slice of the picture
    w.ue(picture_id);
    w.bits(log2_max_frame_num, uint32_t(frame_num));
    w.bit(0);  // the default number of references
    w.bit(0);  // no list modification
    w.bit(0);  // sliding-window reference marking
    deblocking_on(w);
    w.ue(uint32_t(macroblocks));  // every macroblock skipped
    return w.finish();
}

}  // namespace

std::vector<std::vector<uint8_t>> make_h264_warmup_stream(int width, int height, int references, int pictures) {
    std::vector<std::vector<uint8_t>> out;
    if (width < 16 || width > 4096 || height < 16 || height > 2304 || references < 1 || references > 15 ||
        pictures < 1 || pictures > (1 << log2_max_frame_num))
        return out;
    const int mbs_wide = (width + 15) / 16, mbs_high = (height + 15) / 16;
    // Cropping works in whole chroma samples: an odd size keeps one more column or row.
    const int crop_right = (mbs_wide * 16 - width) & ~1, crop_bottom = (mbs_high * 16 - height) & ~1;
    const int macroblocks = mbs_wide * mbs_high;
    for (int i = 0; i < pictures; ++i) {
        std::vector<uint8_t> unit;
        if (i == 0) {
            append_nal(unit, 3, 7, sequence_parameters(mbs_wide, mbs_high, crop_right, crop_bottom, references));
            append_nal(unit, 3, 8, picture_parameters());
            append_nal(unit, 3, 5, idr_slice(macroblocks));
        } else {
            append_nal(unit, 2, 1, skipped_p_slice(macroblocks, i));
        }
        out.push_back(std::move(unit));
    }
    return out;
}

}  // namespace ns_liveplay
