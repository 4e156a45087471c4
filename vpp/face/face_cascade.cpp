// The face detector's full detection: working geometry, picture
// preparation, the three stages over the pyramid and the candidate boxes.
//
// Two choices where the picture's own rectangle would be vague: a caller's
// planar RGB picture used as it is keeps its crop origin, and candidate
// crops are clipped against the work size (the 16-aligned margin of the
// prepared picture holds nothing defined). A turned picture starts after the
// margin the turn moved to its top or left.
#include "vpp/face/face_detect.h"

#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/picture_checks.h"
#include "vpp/rotate_mirror.h"
#include "vpp/upsample_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {
namespace {


constexpr rvcResult kNoScaler = static_cast<rvcResult>(0xF895FFEEu);
constexpr rvcResult kNoConverter = static_cast<rvcResult>(0xF873FFEEu);
constexpr rvcResult kNoRotate = static_cast<rvcResult>(0xF84AFFEEu);
constexpr rvcResult kNullJob = static_cast<rvcResult>(0xFE71FFBFu);
constexpr rvcResult kBadKind = static_cast<rvcResult>(0xFE32FFC0u);
constexpr rvcResult kNoLevelScaler = static_cast<rvcResult>(0xF750FFEEu);
constexpr rvcResult kNoLevelResampler = static_cast<rvcResult>(0xF73DFFEEu);
constexpr rvcResult kNoCropScaler = static_cast<rvcResult>(0xF6E0FFEEu);
constexpr rvcResult kNoCropResampler = static_cast<rvcResult>(0xF6CDFFEEu);

int32_t round_up16(int32_t v) { return (v + 15) & ~15; }
int32_t R(float v) { return static_cast<int32_t>(std::floor(v + 0.5f)); }

float softmax1(float c0, float c1) {
    const float m = std::max(c0, c1);
    const float e0 = std::exp(c0 - m), e1 = std::exp(c1 - m);
    return e1 / (e0 + e1);
}

void describe(rvcVppPicDesc& p, uint8_t* base, int64_t plane_bytes, int32_t w, int32_t h, int64_t stride,
              int32_t format) {
    p = {};
    for (int32_t i = 0; i < 3; ++i) {
        p.plane[i] = base ? base + i * plane_bytes : nullptr;
        p.planeSize[i] = static_cast<int32_t>(plane_bytes);
        p.stride[i] = stride;
    }
    p.width = w;
    p.height = h;
    p.cropWidth = w;
    p.cropHeight = h;
    p.format = format;
}

// Three 8-bit planes of w x h bytes at `stride` into blob 0.
void LoadNetInput(const rvcVppPicDesc& pic, int32_t w, int32_t h, rvcFaceBlob& blob) {
    float* out = blob.data;
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* row = pic.plane[c] + y * pic.stride[c];
            for (int32_t x = 0; x < w; ++x) *out++ = (static_cast<float>(row[x]) - 127.5f) * 0.0078125f;
        }
}

void cap(std::vector<rvcFdCandidate>& list, int32_t max) {
    int32_t kept = 0;
    for (rvcFdCandidate& c : list) {
        if (!c.valid) continue;
        if (kept < max) ++kept;
        else c.valid = 0;
    }
}

void CollectOutput(const rvcFaceBlob& cls, const rvcFaceBlob& box, float threshold, const rvcFdCandidate& cand,
             std::vector<rvcFdCandidate>& out) {
    const float score = softmax1(cls.data[0], cls.data[1]);
    if (score >= threshold)
        out.push_back({score, cand.x0, cand.y0, cand.x1, cand.y1, 0, 1, box.data[0], box.data[1], box.data[2],
                       box.data[3]});
}

}  // namespace

bool rvcCFaceDetect::buffer::Grow(int64_t bytes) {
    if (bytes <= capacity && data) return true;
    data.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(bytes), ns_util::rvcTag(0x23B2))));
    capacity = data ? bytes : 0;
    return data != nullptr;
}

void rvcCFaceDetect::ChooseWorkSize(int32_t a, int32_t b, int32_t& w, int32_t& h, int32_t& min_face) {
    const int32_t m = std::max(a, b);
    w = a, h = b;
    int32_t best = 65536;
    struct factor {
        int32_t num, den;
    };
    // Each factor counts only when it maps both sides to even whole numbers.
    constexpr factor kFactors[] = {{1, 3}, {1, 4}, {1, 2}, {3, 4}, {2, 3}, {1, 8}, {1, 5}};
    for (const factor& f : kFactors) {
        const int32_t unit = 2 * f.den;
        if ((int64_t{a} * f.num) % unit != 0 || (int64_t{b} * f.num) % unit != 0) continue;
        const int32_t d = std::abs(static_cast<int32_t>(int64_t{m} * f.num / f.den) - 640);
        if (d < best) {
            w = static_cast<int32_t>(int64_t{a} * f.num / f.den);
            h = static_cast<int32_t>(int64_t{b} * f.num / f.den);
            best = d;
        }
    }
    if (a % 2 == 0 && b % 2 == 0 && std::abs(m - 640) < best) w = a, h = b;
    min_face = w < a ? 80 : m * 80 / 640;
}

rvcResult rvcCFaceDetect::SetupGeometry(int32_t a, int32_t b) {
    if (a == last_crop_w_ && b == last_crop_h_ && rotation_ == rotation_used_) return 0;
    int32_t w, h;
    ChooseWorkSize(a, b, w, h, min_face_);
    scaled_w_ = w, scaled_h_ = h;
    const bool turned = rotation_ == 1 || rotation_ == 3;
    work_w_ = turned ? h : w;
    work_h_ = turned ? w : h;
    scaled_w16_ = round_up16(scaled_w_), scaled_h16_ = round_up16(scaled_h_);
    work_w16_ = round_up16(work_w_), work_h16_ = round_up16(work_h_);

    scales_.clear();
    float s = 20.0f / static_cast<float>(min_face_);
    const float shorter = static_cast<float>(std::min(work_w_, work_h_));
    while (s * shorter > 20.0f && scales_.size() < 8) {
        scales_.push_back(s);
        s *= 0.709f;
    }
    if (scales_.empty()) return kNoPyramid;

    SplitJobs();

    if (rvcResult rc = face_nets::BuildNetworks(pnet_, rnet_, onet_, *model_)) return rc;
    if (rvcResult rc = BuildBlobs()) return rc;
    if (rvcResult rc = EnsureBuffers(a, b)) return rc;
    rotation_used_ = rotation_;
    last_crop_w_ = a;
    last_crop_h_ = b;
    return 0;
}

// One job while the multi-job switch is off (no operation turns it on):
// every pyramid level goes to job 0.
void rvcCFaceDetect::SplitJobs() {
    job_count_ = 1;
    for (int32_t i = 0; i < kJobs; ++i) job_args_[i].index = i, job_scales_[i].clear();
    for (int32_t i = 0; i < static_cast<int32_t>(scales_.size()); ++i) job_scales_[0].push_back(i);
}

rvcResult rvcCFaceDetect::BuildBlobs() {
    for (int32_t i = 0; i < kJobs; ++i) pnet_blobs_[i].clear();
    for (size_t i = 0; i < scales_.size(); ++i) {
        const int32_t w = static_cast<int32_t>(std::floor(static_cast<float>(work_w_) * scales_[i] + 0.5f));
        const int32_t h = static_cast<int32_t>(std::floor(static_cast<float>(work_h_) * scales_[i] + 0.5f));
        if (!face_nets::ShapeBlobs(pnet_blobs_[i], face_nets::Stage1(), w, h)) return kBlobAlloc;
    }
    for (int32_t j = 0; j < kJobs; ++j) {
        if (!face_nets::ShapeBlobs(rnet_blobs_[j], face_nets::Stage2(), 24, 24)) return kBlobAlloc;
        if (!face_nets::ShapeBlobs(onet_blobs_[j], face_nets::Stage3(), 48, 48)) return kBlobAlloc;
    }
    return 0;
}

rvcResult rvcCFaceDetect::EnsureBuffers(int32_t a, int32_t b) {
    const int32_t s = round_up16(std::max(a, b));
    const int64_t rgb_plane = int64_t{s} * s;
    if (!rgb_buf_.Grow(3 * rgb_plane)) return kBufferAlloc;
    describe(rgb_pic_, rgb_buf_.data.get(), rgb_plane, s, s, s, ns_util::VIDEOFMT_RGB_PLANAR);

    const int64_t n = int64_t{work_w16_} * work_h16_;
    if (!scaled_buf_.Grow(3 * 4 * n) || !rotated_buf_.Grow(3 * n)) return kBufferAlloc;
    describe(scaled_pic_, scaled_buf_.data.get(), 4 * n, scaled_w16_, scaled_h16_, 4 * int64_t{scaled_w16_}, 0);
    scaled_pic_.cropWidth = scaled_w_;
    scaled_pic_.cropHeight = scaled_h_;
    describe(rotated_pic_, rotated_buf_.data.get(), n, work_w16_, work_h16_, work_w16_, ns_util::VIDEOFMT_RGB_PLANAR);

    const rvcFaceBlob& level0 = pnet_blobs_[0][0];
    const int64_t m = std::max<int64_t>(2304, int64_t{level0.width} * level0.height);
    for (int32_t j = 0; j < kJobs; ++j)
        if (!net_buf_[j].Grow(3 * m)) return kBufferAlloc;
    return 0;
}

rvcResult rvcCFaceDetect::ScaleInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared) {
    if (in.cropWidth <= scaled_w_ && in.cropHeight <= scaled_h_) {
        prepared = in;
        return 0;
    }
    if (!scalers_[0]) {
        scalers_[0].reset(rvcCBilinear::Create(cpu_word_));
        if (!scalers_[0]) return kNoScaler;
    }
    scaled_pic_.format = in.format;
    if (rvcResult rc = scalers_[0]->Process(&in, &scaled_pic_)) return rc;
    prepared = scaled_pic_;
    return 0;
}

rvcResult rvcCFaceDetect::ConvertInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared) {
    if (in.format == ns_util::VIDEOFMT_RGB_PLANAR) {
        prepared = in;
        return 0;
    }
    if (!csc_) {
        csc_.reset(rvcCColorSpaceCvt::Create(cpu_word_));
        if (!csc_) return kNoConverter;
    }
    rgb_pic_.width = rgb_pic_.cropWidth = in.cropWidth;
    rgb_pic_.height = rgb_pic_.cropHeight = in.cropHeight;
    rgb_pic_.cropX = rgb_pic_.cropY = 0;
    if (rvcResult rc = csc_->Process(&in, &rgb_pic_)) return rc;
    prepared = rgb_pic_;
    return 0;
}

rvcResult rvcCFaceDetect::CopyCropToRgb(const rvcVppPicDesc& in, rvcVppPicDesc& copied) {
    if (in.format != ns_util::VIDEOFMT_RGB_PLANAR || !checks::crop_inside(in) || !checks::rows_fit(in))
        return kBadPicture;
    if (in.cropWidth > rgb_pic_.stride[0] || in.cropHeight > rgb_pic_.stride[0]) return kBadPicture;
    copied = rgb_pic_;
    copied.width = copied.cropWidth = in.cropWidth;
    copied.height = copied.cropHeight = in.cropHeight;
    copied.cropX = copied.cropY = 0;
    for (int32_t k = 0; k < 3; ++k)
        for (int32_t r = 0; r < in.cropHeight; ++r)
            std::memcpy(copied.plane[k] + int64_t{r} * copied.stride[k],
                        in.plane[k] + (int64_t{in.cropY} + r) * in.stride[k] + in.cropX,
                        static_cast<size_t>(in.cropWidth));
    return 0;
}

rvcResult rvcCFaceDetect::RotateInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared) {
    if (rotation_used_ == 0) {
        prepared = in;
        return 0;
    }
    if (!rotate_) {
        rotate_.reset(rvcCRotate::Create(cpu_word_));
        if (!rotate_) return kNoRotate;
    }
    int32_t angle = rotation_used_;
    if (rvcResult rc = rotate_->SetParam(0, &angle)) return rc;
    // The turn reads whole 16-aligned rows and columns from its input's first
    // pixel. The scaler's and converter's pictures are ours and sized for
    // that; a caller's RGB picture used as it stands is not, and its crop
    // need not start at its first pixel: its crop is copied into our RGB
    // buffer first.
    rvcVppPicDesc copy = in;
    if (in.plane[0] != rgb_pic_.plane[0] && in.plane[0] != scaled_pic_.plane[0]) {
        if (rvcResult rc = CopyCropToRgb(in, copy)) return rc;
    }
    const bool turned = rotation_used_ != 2;
    copy.width = copy.cropWidth = turned ? work_h16_ : work_w16_;
    copy.height = copy.cropHeight = turned ? work_w16_ : work_h16_;
    if (rvcResult rc = rotate_->Process(&copy, &rotated_pic_)) return rc;
    // The turn works on 16-aligned sizes, so the rows and columns added below
    // and right of the picture come out above or left of it after a turn; the
    // work picture starts after them.
    prepared = rotated_pic_;
    const int32_t pad_x = scaled_w16_ - scaled_w_, pad_y = scaled_h16_ - scaled_h_;
    prepared.cropX = rotation_used_ == 1 ? pad_y : rotation_used_ == 2 ? pad_x : 0;
    prepared.cropY = rotation_used_ == 2 ? pad_y : rotation_used_ == 3 ? pad_x : 0;
    prepared.cropWidth = work_w_;
    prepared.cropHeight = work_h_;
    return 0;
}

rvcResult rvcCFaceDetect::PreparePicture(const rvcVppPicDesc& in) {
    rvcVppPicDesc scaled, converted, rotated;
    if (ScaleInput(in, scaled) != 0) {
        rvcVppPicDesc full;
        if (rvcResult rc = ConvertInput(in, full)) return rc;
        if (rvcResult rc = ScaleInput(full, converted)) return rc;
    } else if (rvcResult rc = ConvertInput(scaled, converted)) {
        return rc;
    }
    if (rvcResult rc = RotateInput(converted, rotated)) return rc;
    for (rvcVppPicDesc& j : job_input_) j = rotated;
    return 0;
}

rvcResult rvcCFaceDetect::Resize(int32_t job, const rvcVppPicDesc& src, bool shrink, rvcResult no_scaler,
                                 rvcResult no_resampler) {
    if (shrink) {
        if (!scalers_[job]) {
            scalers_[job].reset(rvcCBilinear::Create(cpu_word_));
            if (!scalers_[job]) return no_scaler;
        }
        return scalers_[job]->Process(&src, &job_net_[job]);
    }
    if (!resamplers_[job]) {
        resamplers_[job].reset(rvcCUpsample::Create(cpu_word_));
        if (!resamplers_[job]) return no_resampler;
    }
    return resamplers_[job]->Process(&src, &job_net_[job]);
}

rvcResult rvcCFaceDetect::RunLevel(int32_t job, int32_t level) {
    if (level == 0 && all_faces_large_) return 0;
    rvcVppPicDesc& src = job_input_[job];
    src.cropWidth = work_w_;
    src.cropHeight = work_h_;
    std::vector<rvcFaceBlob>& blobs = pnet_blobs_[level];
    const int32_t w = blobs[0].width, h = blobs[0].height;
    describe(job_net_[job], net_buf_[job].data.get(), net_buf_[job].capacity / 3, w, h, w,
             ns_util::VIDEOFMT_RGB_PLANAR);
    const bool shrink = work_w_ > w && work_h_ > h;
    if (rvcResult rc = Resize(job, src, shrink, kNoLevelScaler, kNoLevelResampler)) return rc;
    LoadNetInput(job_net_[job], w, h, blobs[0]);
    face_nets::ForwardStage1(*kernels_, pnet_, blobs);

    const rvcFaceBlob& out = blobs[9];
    const float s = scales_[static_cast<size_t>(level)];
    std::vector<rvcFdCandidate>& cands = level_cands_[level];
    for (int32_t r = 0; r < out.height; ++r)
        for (int32_t c = 0; c < out.width; ++c) {
            const float* p = out.data + (int64_t{r} * out.width + c) * 8;
            const float score = softmax1(p[0], p[1]);
            if (score < 0.6f) continue;
            const float fc = static_cast<float>(4 * c), fr = static_cast<float>(4 * r);
            cands.push_back({score, R(fc / s), R(fr / s), R((fc + 20.0f) / s), R((fr + 20.0f) / s), 0, 1, p[2], p[3],
                             p[4], p[5]});
        }
    ApplyRegression(cands);
    MakeSquare(cands);
    NonMaxSuppress(cands, 0.45f, true);
    return 0;
}

rvcResult rvcCFaceDetect::CropCandidate(const rvcFdCandidate& c, int32_t job, int32_t n,
                                        std::vector<rvcFaceBlob>& blobs) {
    const rvcVppPicDesc& input = job_input_[job];
    const int32_t P = work_w_, Q = work_h_;
    const int32_t x = c.x0, y = c.y0, w = c.x1 - c.x0 + 1, h = c.y1 - c.y0 + 1;
    int32_t xc = x, yc = y, wc = w, hc = h;
    bool clipped = false;
    if (x + w > P) wc = P - x, clipped = true;
    if (y + h > Q) hc = Q - y, clipped = true;
    if (x < 0) wc = wc + x, xc = 0, clipped = true;
    if (y < 0) hc = hc + y, yc = 0, clipped = true;
    rvcVppPicDesc& net = job_net_[job];
    describe(net, net_buf_[job].data.get(), int64_t{n} * n, n, n, n, ns_util::VIDEOFMT_RGB_PLANAR);
    if (clipped) {
        const float fn = static_cast<float>(n);
        const int32_t ox = R(static_cast<float>((xc - x) * n) / static_cast<float>(w));
        const int32_t oy = R(static_cast<float>((yc - y) * n) / static_cast<float>(h));
        const int32_t ow = R(static_cast<float>(wc * n) / static_cast<float>(w));
        const int32_t oh = R(static_cast<float>(hc * n) / static_cast<float>(h));
        (void)fn;
        for (int32_t i = 0; i < 3; ++i) std::memset(net.plane[i], 0, static_cast<size_t>(n) * n);
        net.cropX = ox;
        net.cropY = oy;
        net.cropWidth = std::min(n - ox, ow);
        net.cropHeight = std::min(n - oy, oh);
    }
    rvcVppPicDesc src = input;
    src.cropX = input.cropX + xc;
    src.cropY = input.cropY + yc;
    src.cropWidth = wc;
    src.cropHeight = hc;
    // A source wholly outside the picture has nothing to crop.
    if (wc <= 0 || hc <= 0 || net.cropWidth <= 0 || net.cropHeight <= 0) return kBadPicture;
    const bool shrink = wc > net.cropWidth && hc > net.cropHeight;
    if (rvcResult rc = Resize(job, src, shrink, kNoCropScaler, kNoCropResampler)) return rc;
    LoadNetInput(net, n, n, blobs[0]);
    return 0;
}

rvcResult rvcCFaceDetect::Run(void* argument) {
    if (!argument) return kNullJob;
    const job_arg& a = *static_cast<const job_arg*>(argument);
    const int32_t j = a.index;
    switch (a.kind) {
        case 0:
            for (int32_t level : job_scales_[j])
                if (rvcResult rc = RunLevel(j, level)) return rc;
            return 0;
        case 1:
            for (int32_t k : job_cands_[j]) {
                if (rvcResult rc = CropCandidate(stage1_[static_cast<size_t>(k)], j, 24, rnet_blobs_[j])) return rc;
                face_nets::ForwardStage2(*kernels_, rnet_, rnet_blobs_[j]);
                CollectOutput(rnet_blobs_[j][13], rnet_blobs_[j][14], 0.7f, stage1_[static_cast<size_t>(k)], job_out_[j]);
            }
            return 0;
        case 2:
            for (int32_t k : job_cands_[j]) {
                if (rvcResult rc = CropCandidate(stage2_[static_cast<size_t>(k)], j, 48, onet_blobs_[j])) return rc;
                face_nets::ForwardStage3(*kernels_, onet_, onet_blobs_[j]);
                CollectOutput(onet_blobs_[j][11], onet_blobs_[j][12], 0.8f, stage2_[static_cast<size_t>(k)], job_out_[j]);
            }
            return 0;
        default:
            return kBadKind;
    }
}

rvcResult rvcCFaceDetect::RunStage1() {
    for (job_arg& a : job_args_) a.kind = 0;
    for (auto& l : level_cands_) l.clear();
    Run(&job_args_[0]);  // one job on this thread; a failing level ends the job
    stage1_.clear();
    for (const auto& l : level_cands_)
        for (const rvcFdCandidate& c : l)
            if (c.valid) stage1_.push_back(c);
    NonMaxSuppress(stage1_, 0.4f, true);
    cap(stage1_, max_stage1_);
    ValidateBoxes(stage1_);
    return 0;
}

rvcResult rvcCFaceDetect::RunStage2() {
    for (job_arg& a : job_args_) a.kind = 1;
    for (int32_t j = 0; j < kJobs; ++j) job_cands_[j].clear(), job_out_[j].clear();
    for (size_t k = 0; k < stage1_.size(); ++k)
        if (stage1_[k].valid) job_cands_[0].push_back(static_cast<int32_t>(k));
    Run(&job_args_[0]);
    stage2_.clear();
    for (const rvcFdCandidate& c : job_out_[0])
        if (c.valid) stage2_.push_back(c);
    ApplyRegression(stage2_);
    NonMaxSuppress(stage2_, 0.5f, true);
    cap(stage2_, max_stage2_);
    return 0;
}

rvcResult rvcCFaceDetect::RunStage3() {
    for (job_arg& a : job_args_) a.kind = 2;
    for (int32_t j = 0; j < kJobs; ++j) job_cands_[j].clear(), job_out_[j].clear();
    stage3_.clear();
    for (size_t k = 0; k < stage2_.size(); ++k) {
        const rvcFdCandidate& c = stage2_[k];
        if (!c.valid) continue;
        if (c.score > 0.998f) {
            rvcFdCandidate kept = c;
            kept.dx0 = kept.dy0 = kept.dx1 = kept.dy1 = 0;
            stage3_.push_back(kept);
        } else {
            job_cands_[0].push_back(static_cast<int32_t>(k));
        }
    }
    MakeSquare(stage2_);
    ValidateBoxes(stage2_);
    Run(&job_args_[0]);
    for (const rvcFdCandidate& c : job_out_[0])
        if (c.valid) stage3_.push_back(c);
    ApplyRegression(stage3_);
    NonMaxSuppress(stage3_, 0.5f, false);
    ValidateBoxes(stage3_);
    return 0;
}

void rvcCFaceDetect::ApplyRegression(std::vector<rvcFdCandidate>& list) {
    for (rvcFdCandidate& c : list) {
        if (!c.valid) continue;
        const float w = static_cast<float>(c.x1 - c.x0 + 1), h = static_cast<float>(c.y1 - c.y0 + 1);
        c.x0 += static_cast<int32_t>(w * c.dx0);
        c.y0 += static_cast<int32_t>(h * c.dy0);
        c.x1 += static_cast<int32_t>(w * c.dx1);
        c.y1 += static_cast<int32_t>(h * c.dy1);
        if (c.x0 == c.x1 || c.y0 == c.y1) c.valid = 0;
    }
}

void rvcCFaceDetect::MakeSquare(std::vector<rvcFdCandidate>& list) {
    for (rvcFdCandidate& c : list) {
        if (!c.valid) continue;
        const int32_t w = c.x1 - c.x0 + 1, h = c.y1 - c.y0 + 1, l = std::max(w, h);
        c.x0 += (w >> 1) - (l >> 1);
        c.y0 += (h >> 1) - (l >> 1);
        c.x1 = c.x0 + l - 1;
        c.y1 = c.y0 + l - 1;
    }
}

void rvcCFaceDetect::ValidateBoxes(std::vector<rvcFdCandidate>& list) {
    for (rvcFdCandidate& c : list) {
        if (!c.valid) continue;
        const int32_t xa = std::min(c.x0, c.x1), xb = std::max(c.x0, c.x1);
        const int32_t ya = std::min(c.y0, c.y1), yb = std::max(c.y0, c.y1);
        if (xb < 4 || xa > work_w_ - 4 || yb < 4 || ya > work_h_ - 4) {
            c.valid = 0;
            Log("[FD] ValidCheck-OverBound, (%d,%d,%d,%d,%d,%d)", xa, xb, ya, yb, work_w_, work_h_);
            continue;
        }
        c.x0 = xa, c.x1 = xb, c.y0 = ya, c.y1 = yb;
    }
}

void rvcCFaceDetect::NonMaxSuppress(std::vector<rvcFdCandidate>& list, float threshold, bool union_mode) {
    std::stable_sort(list.begin(), list.end(),
                     [](const rvcFdCandidate& a, const rvcFdCandidate& b) { return a.score > b.score; });
    for (rvcFdCandidate& c : list)
        if (c.valid) c.area = (c.y1 - c.y0 + 1) * (c.x1 - c.x0 + 1);
    for (size_t i = 0; i < list.size(); ++i) {
        const rvcFdCandidate& a = list[i];
        if (!a.valid) continue;
        for (size_t j = i + 1; j < list.size(); ++j) {
            rvcFdCandidate& b = list[j];
            if (!b.valid) continue;
            const int32_t iw = std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0) + 1, 0);
            const int32_t ih = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0) + 1, 0);
            const int32_t inter = iw * ih;
            const float den = union_mode ? static_cast<float>(a.area + b.area - inter)
                                         : static_cast<float>(std::min(a.area, b.area));
            if (static_cast<float>(inter) / den > threshold) b.valid = 0;
        }
    }
}

void rvcCFaceDetect::NormaliseFaces() {
    faces_.clear();
    const float ww = static_cast<float>(work_w_), wh = static_cast<float>(work_h_);
    for (const rvcFdCandidate& c : stage3_) {
        if (!c.valid) continue;
        const float nx0 = static_cast<float>(c.x0) / ww, nx1 = static_cast<float>(c.x1) / ww;
        const float ny0 = static_cast<float>(c.y0) / wh, ny1 = static_cast<float>(c.y1) / wh;
        rvcFdFace f{c.score, nx0, ny0, nx1, ny1, 0, 0};
        switch (rotation_used_) {
            case 1: f.x0 = ny0, f.y0 = 1 - nx1, f.x1 = ny1, f.y1 = 1 - nx0; break;
            case 2: f.x0 = 1 - nx1, f.y0 = 1 - ny1, f.x1 = 1 - nx0, f.y1 = 1 - ny0; break;
            case 3: f.x0 = 1 - ny1, f.y0 = nx0, f.x1 = 1 - ny0, f.y1 = nx1; break;
            default: break;
        }
        faces_.push_back(f);
    }
}

}  // namespace ns_vpp
