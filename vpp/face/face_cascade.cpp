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
// Resize is shared by the pyramid and the candidate crops. Its caller passes in the codes to
// report, so a failed creation still tells which of the two needed the object.
constexpr rvcResult kNoLevelScaler = static_cast<rvcResult>(0xF750FFEEu);
constexpr rvcResult kNoLevelResampler = static_cast<rvcResult>(0xF73DFFEEu);
constexpr rvcResult kNoCropScaler = static_cast<rvcResult>(0xF6E0FFEEu);
constexpr rvcResult kNoCropResampler = static_cast<rvcResult>(0xF6CDFFEEu);
// The thread holder made no pool and gave no failure of its own.
constexpr rvcResult kNoPool = static_cast<rvcResult>(0xF6C0FFEEu);

// 360 becomes 368, while a multiple of 16 stays as it is.
int32_t round_up16(int32_t v) { return (v + 15) & ~15; }
int32_t R(float v) { return static_cast<int32_t>(std::floor(v + 0.5f)); }

float softmax1(float c0, float c1) {
    // Subtracting the larger value makes the larger exponent 0, so exp cannot overflow for big
    // scores. Scores 1 and 3 give 1 / (0.135 + 1), about 0.88.
    const float m = std::max(c0, c1);
    const float e0 = std::exp(c0 - m), e1 = std::exp(c1 - m);
    return e1 / (e0 + e1);
}

void describe(rvcVppPicDesc& p, uint8_t* base, int64_t plane_bytes, int32_t w, int32_t h, int64_t stride,
              int32_t format) {
    // Clearing the whole record first also resets the crop origin to 0, so a picture that needs
    // another origin must set it after this call.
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
            // Maps 0..255 to about -0.996..0.996. Rows are read from the start of each plane and
            // the crop fields are not consulted, so the picture must begin at its first pixel.
            for (int32_t x = 0; x < w; ++x) *out++ = (static_cast<float>(row[x]) - 127.5f) * 0.0078125f;
        }
}

// Keeps the first max valid records and only marks the rest, so indices stay usable. It keeps the
// best ones only because NonMaxSuppress has just sorted the list by score.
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
    // The box is carried over unchanged with the new score and the new offsets; the offsets take
    // effect only when ApplyRegression runs on the collected list.
    if (score >= threshold)
        out.push_back({score, cand.x0, cand.y0, cand.x1, cand.y1, 0, 1, box.data[0], box.data[1], box.data[2],
                       box.data[3]});
}

}  // namespace

bool rvcCFaceDetect::buffer::Grow(int64_t bytes) {
    // A buffer is reused whenever it is large enough and never shrinks. Growing it does not keep
    // the old bytes and may move it, so pictures pointing into it must be described again. After a
    // failure capacity is 0, and the next call tries again.
    if (bytes <= capacity && data) return true;
    data.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(bytes), ns_util::rvcTag(0x23B2))));
    capacity = data ? bytes : 0;
    return data != nullptr;
}

void rvcCFaceDetect::ChooseWorkSize(int32_t a, int32_t b, int32_t& w, int32_t& h, int32_t& min_face) {
    const int32_t m = std::max(a, b);
    // The fallback when no factor fits, as with odd sides such as 641x361: the picture is used at
    // its own size.
    w = a, h = b;
    int32_t best = 65536;
    struct factor {
        int32_t num, den;
    };
    // Each factor counts only when it maps both sides to even whole numbers.
    constexpr factor kFactors[] = {{1, 3}, {1, 4}, {1, 2}, {3, 4}, {2, 3}, {1, 8}, {1, 5}};
    for (const factor& f : kFactors) {
        // Divisibility by twice the denominator makes the result whole and even. For 1280x720, 1/3
        // fails, 1/4 gives 320 on the longer side and 1/2 gives 640, which wins. On a tie the
        // earlier factor stays, as the comparison is strict.
        const int32_t unit = 2 * f.den;
        if ((int64_t{a} * f.num) % unit != 0 || (int64_t{b} * f.num) % unit != 0) continue;
        const int32_t d = std::abs(static_cast<int32_t>(int64_t{m} * f.num / f.den) - 640);
        if (d < best) {
            w = static_cast<int32_t>(int64_t{a} * f.num / f.den);
            h = static_cast<int32_t>(int64_t{b} * f.num / f.den);
            best = d;
        }
    }
    // The unscaled size wins only when it is strictly nearer to 640 than the best factor.
    if (a % 2 == 0 && b % 2 == 0 && std::abs(m - 640) < best) w = a, h = b;
    // A scaled picture has a smallest face of 80 work pixels. An unscaled one takes an eighth of
    // its longer side, so 320 gives 40.
    min_face = w < a ? 80 : m * 80 / 640;
}

rvcResult rvcCFaceDetect::SetupGeometry(int32_t a, int32_t b) {
    // The geometry is kept while crop size and rotation stay the same. The keys are stored at the
    // very end, so a setup that failed is tried again for the same size.
    if (a == m_iLastCropW && b == m_iLastCropH && m_iRotation == m_iRotationUsed) return 0;
    int32_t w, h;
    ChooseWorkSize(a, b, w, h, m_iMinFace);
    m_iScaledW = w, m_iScaledH = h;
    const bool turned = m_iRotation == 1 || m_iRotation == 3;
    m_iWorkW = turned ? h : w;
    m_iWorkH = turned ? w : h;
    m_iScaledW16 = round_up16(m_iScaledW), m_iScaledH16 = round_up16(m_iScaledH);
    m_iWorkW16 = round_up16(m_iWorkW), m_iWorkH16 = round_up16(m_iWorkH);

    m_scales.clear();
    // The first scale shrinks the smallest wanted face to the 20 pixels of the first network's
    // window. For 640x360 and a smallest face of 80 the scales start at 0.25 and stop after five
    // levels, because the sixth would leave a shorter side of about 16.
    float s = 20.0f / static_cast<float>(m_iMinFace);
    const float shorter = static_cast<float>(std::min(m_iWorkW, m_iWorkH));
    while (s * shorter > 20.0f && m_scales.size() < 8) {
        m_scales.push_back(s);
        s *= 0.709f;
    }
    if (m_scales.empty()) return kNoPyramid;

    // The order matters from here: the jobs and blobs are derived from the scales, and
    // EnsureBuffers reads the shape of level 0 from the blobs.
    SplitJobs();

    if (rvcResult rc = face_nets::BuildNetworks(m_pnet, m_rnet, m_onet, *m_pModel)) return rc;
    if (rvcResult rc = BuildBlobs()) return rc;
    if (rvcResult rc = EnsureBuffers(a, b)) return rc;
    m_iRotationUsed = m_iRotation;
    m_iLastCropW = a;
    m_iLastCropH = b;
    return 0;
}

// One job while the multi-job switch is off (no operation of the product
// turns it on): every pyramid level goes to job 0. With the switch on the
// thread holder says how many jobs a 720p picture is worth; level 0 (the
// largest) is job 0's and all other levels are job 1's.
void rvcCFaceDetect::SplitJobs() {
    m_iJobCount = 1;
    if (m_bThreaded) {
        const int32_t n =
            m_threadMgr.ThreadsForJob(kJobs, ns_util::rvcPackSize(640, 360), ns_util::rvcPackSize(1280, 720));
        m_iJobCount = std::clamp(n, 1, kJobs);
    }
    // The lists of all jobs are cleared, not just those in use, so nothing stays behind when the
    // job count drops.
    for (int32_t i = 0; i < kJobs; ++i) m_aJobArgs[i].index = i, m_aJobScales[i].clear();
    for (int32_t i = 0; i < static_cast<int32_t>(m_scales.size()); ++i)
        m_aJobScales[m_iJobCount > 1 && i > 0 ? 1 : 0].push_back(i);
}

// Runs a stage's jobs. One job runs by a direct call on this thread, its
// result not looked at (a failing job keeps what it produced before). Several
// run on the holder's pool, one per job with work, and this thread waits for
// all of them; the calls' own failures are returned.
rvcResult rvcCFaceDetect::RunJobs(bool pooled, const std::vector<int32_t>* work) {
    // The direct call serves job 0 alone, so callers choose it only when all work lies in that
    // job's list. A single dealt candidate does, since dealing starts at job 0.
    if (!pooled) {
        Run(&m_aJobArgs[0]);
        return 0;
    }
    rvcResult rc = 0;
    ns_util::rvcCThreadMgr* pool = m_threadMgr.Acquire(m_iJobCount, &rc);
    if (!pool) return ns_util::rvcFailed(rc) ? rc : kNoPool;
    for (int32_t j = 0; j < m_iJobCount; ++j) {
        if (work[j].empty()) continue;
        if (rvcResult started = pool->Run(this, &m_aJobArgs[j]); ns_util::rvcFailed(started)) {
            // Jobs already started still write into this object's lists, so they are waited for
            // before the failure is returned.
            pool->WaitAll(-1);
            pool->TakeResult();
            return started;
        }
    }
    const rvcResult waited = pool->WaitAll(-1);
    pool->TakeResult();  // the jobs' own results are not looked at, as for one job
    return ns_util::rvcFailed(waited) ? waited : 0;
}

// Deals the indices of the valid records out to the jobs in turn; answers
// their number.
int32_t rvcCFaceDetect::DealCandidates(const std::vector<rvcFdCandidate>& list) {
    int32_t dealt = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        if (!list[k].valid) continue;
        // With two jobs and valid records 0, 2 and 3, job 0 gets 0 and 3 and job 1 gets 2. The
        // lists are appended to, so the stage must clear them first.
        m_aJobCands[dealt % m_iJobCount].push_back(static_cast<int32_t>(k));
        ++dealt;
    }
    return dealt;
}

rvcResult rvcCFaceDetect::BuildBlobs() {
    for (int32_t i = 0; i < kJobs; ++i) m_aPnetBlobs[i].clear();
    for (size_t i = 0; i < m_scales.size(); ++i) {
        // Rounded to the nearest pixel: 640x360 at 0.25 gives a 160x90 input. RunLevel reads the
        // size back from the blob instead of computing it again, so the two cannot differ.
        const int32_t w = static_cast<int32_t>(std::floor(static_cast<float>(m_iWorkW) * m_scales[i] + 0.5f));
        const int32_t h = static_cast<int32_t>(std::floor(static_cast<float>(m_iWorkH) * m_scales[i] + 0.5f));
        if (!face_nets::ShapeBlobs(m_aPnetBlobs[i], face_nets::Stage1(), w, h)) return kBlobAlloc;
    }
    // The second and third networks have fixed inputs of 24 and 48 pixels, so each job needs one
    // set of blobs and reuses it for every candidate.
    for (int32_t j = 0; j < kJobs; ++j) {
        if (!face_nets::ShapeBlobs(m_aRnetBlobs[j], face_nets::Stage2(), 24, 24)) return kBlobAlloc;
        if (!face_nets::ShapeBlobs(m_aOnetBlobs[j], face_nets::Stage3(), 48, 48)) return kBlobAlloc;
    }
    return 0;
}

rvcResult rvcCFaceDetect::EnsureBuffers(int32_t a, int32_t b) {
    // A square of the longer side, rounded up, holds the crop in either orientation. CopyCropToRgb
    // relies on this when it checks the height against the stride.
    const int32_t s = round_up16(std::max(a, b));
    const int64_t rgb_plane = int64_t{s} * s;
    if (!m_rgbBuf.Grow(3 * rgb_plane)) return kBufferAlloc;
    describe(m_rgbPic, m_rgbBuf.data.get(), rgb_plane, s, s, s, ns_util::VIDEOFMT_RGB_PLANAR);

    const int64_t n = int64_t{m_iWorkW16} * m_iWorkH16;
    // The scaled picture keeps the input's format, which is not known here, so it gets three
    // planes of four bytes a pixel. The work and scaled areas are equal, since a turn only swaps
    // the sides.
    if (!m_scaledBuf.Grow(3 * 4 * n) || !m_rotatedBuf.Grow(3 * n)) return kBufferAlloc;
    describe(m_scaledPic, m_scaledBuf.data.get(), 4 * n, m_iScaledW16, m_iScaledH16, 4 * int64_t{m_iScaledW16}, 0);
    m_scaledPic.cropWidth = m_iScaledW;
    m_scaledPic.cropHeight = m_iScaledH;
    describe(m_rotatedPic, m_rotatedBuf.data.get(), n, m_iWorkW16, m_iWorkH16, m_iWorkW16,
             ns_util::VIDEOFMT_RGB_PLANAR);

    const rvcFaceBlob& level0 = m_aPnetBlobs[0][0];
    // 2304 is 48 x 48, the third network's input. Level 0 is the largest level, so one buffer per
    // job serves the levels and both crop sizes.
    const int64_t m = std::max<int64_t>(2304, int64_t{level0.width} * level0.height);
    for (int32_t j = 0; j < kJobs; ++j)
        if (!m_aNetBufs[j].Grow(3 * m)) return kBufferAlloc;
    return 0;
}

rvcResult rvcCFaceDetect::ScaleInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared) {
    // A picture that already fits is passed on as a descriptor without copying, so the result may
    // point into the caller's memory. RotateInput has to tell the two cases apart.
    if (in.cropWidth <= m_iScaledW && in.cropHeight <= m_iScaledH) {
        prepared = in;
        return 0;
    }
    if (!m_apScalers[0]) {
        m_apScalers[0].reset(rvcCBilinear::Create(m_uCpuFlags));
        if (!m_apScalers[0]) return kNoScaler;
    }
    m_scaledPic.format = in.format;
    if (rvcResult rc = m_apScalers[0]->Process(&in, &m_scaledPic)) return rc;
    prepared = m_scaledPic;
    return 0;
}

rvcResult rvcCFaceDetect::ConvertInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared) {
    if (in.format == ns_util::VIDEOFMT_RGB_PLANAR) {
        prepared = in;
        return 0;
    }
    if (!m_pCsc) {
        m_pCsc.reset(rvcCColorSpaceCvt::Create(m_uCpuFlags));
        if (!m_pCsc) return kNoConverter;
    }
    // Only the visible size changes with each picture. The stride stays that of the square buffer,
    // so a full-size picture fits as well as a scaled one.
    m_rgbPic.width = m_rgbPic.cropWidth = in.cropWidth;
    m_rgbPic.height = m_rgbPic.cropHeight = in.cropHeight;
    m_rgbPic.cropX = m_rgbPic.cropY = 0;
    if (rvcResult rc = m_pCsc->Process(&in, &m_rgbPic)) return rc;
    prepared = m_rgbPic;
    return 0;
}

rvcResult rvcCFaceDetect::CopyCropToRgb(const rvcVppPicDesc& in, rvcVppPicDesc& copied) {
    // The picture may come straight from the caller, so its format, crop and row lengths are
    // checked before any row is read.
    if (in.format != ns_util::VIDEOFMT_RGB_PLANAR || !checks::crop_inside(in) || !checks::rows_fit(in))
        return kBadPicture;
    if (in.cropWidth > m_rgbPic.stride[0] || in.cropHeight > m_rgbPic.stride[0]) return kBadPicture;
    copied = m_rgbPic;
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
    if (m_iRotationUsed == 0) {
        prepared = in;
        return 0;
    }
    if (!m_pRotate) {
        m_pRotate.reset(rvcCRotate::Create(m_uCpuFlags));
        if (!m_pRotate) return kNoRotate;
    }
    int32_t angle = m_iRotationUsed;
    if (rvcResult rc = m_pRotate->SetParam(0, &angle)) return rc;
    // The turn reads whole 16-aligned rows and columns from its input's first
    // pixel. The scaler's and converter's pictures are ours and sized for
    // that; a caller's RGB picture used as it stands is not, and its crop
    // need not start at its first pixel: its crop is copied into our RGB
    // buffer first.
    rvcVppPicDesc copy = in;
    // Ownership is decided by the plane address: anything that starts in neither of our two
    // buffers is taken as the caller's.
    if (in.plane[0] != m_rgbPic.plane[0] && in.plane[0] != m_scaledPic.plane[0]) {
        if (rvcResult rc = CopyCropToRgb(in, copy)) return rc;
    }
    const bool turned = m_iRotationUsed != 2;
    // The sizes are those before the turn. For a quarter turn the input width is therefore the
    // aligned work height.
    copy.width = copy.cropWidth = turned ? m_iWorkH16 : m_iWorkW16;
    copy.height = copy.cropHeight = turned ? m_iWorkW16 : m_iWorkH16;
    if (rvcResult rc = m_pRotate->Process(&copy, &m_rotatedPic)) return rc;
    // The turn works on 16-aligned sizes, so the rows and columns added below
    // and right of the picture come out above or left of it after a turn; the
    // work picture starts after them.
    prepared = m_rotatedPic;
    // For 640x360 the aligned height is 368, so pad_y is 8. With rotation 1 the work picture
    // starts at x = 8, and 8 + 360 reaches exactly the aligned width of 368.
    const int32_t pad_x = m_iScaledW16 - m_iScaledW, pad_y = m_iScaledH16 - m_iScaledH;
    prepared.cropX = m_iRotationUsed == 1 ? pad_y : m_iRotationUsed == 2 ? pad_x : 0;
    prepared.cropY = m_iRotationUsed == 2 ? pad_y : m_iRotationUsed == 3 ? pad_x : 0;
    prepared.cropWidth = m_iWorkW;
    prepared.cropHeight = m_iWorkH;
    return 0;
}

rvcResult rvcCFaceDetect::PreparePicture(const rvcVppPicDesc& in) {
    rvcVppPicDesc scaled, converted, rotated;
    // Scaling first leaves fewer pixels to convert. If the scaler does not answer 0 for the
    // picture as it is, the full size is converted to planar RGB and then scaled.
    if (ScaleInput(in, scaled) != 0) {
        rvcVppPicDesc full;
        if (rvcResult rc = ConvertInput(in, full)) return rc;
        if (rvcResult rc = ScaleInput(full, converted)) return rc;
    } else if (rvcResult rc = ConvertInput(scaled, converted)) {
        return rc;
    }
    if (rvcResult rc = RotateInput(converted, rotated)) return rc;
    // Each job gets its own descriptor because RunLevel writes to its crop fields; the pixels
    // behind them are shared and only read.
    for (rvcVppPicDesc& j : m_aJobInput) j = rotated;
    return 0;
}

rvcResult rvcCFaceDetect::Resize(int32_t job, const rvcVppPicDesc& src, bool shrink, rvcResult no_scaler,
                                 rvcResult no_resampler) {
    // Scalers and resamplers are made on first use and kept per job, so jobs running at once do
    // not share one. The output goes to the job's network picture, which the caller must have
    // described beforehand.
    if (shrink) {
        if (!m_apScalers[job]) {
            m_apScalers[job].reset(rvcCBilinear::Create(m_uCpuFlags));
            if (!m_apScalers[job]) return no_scaler;
        }
        return m_apScalers[job]->Process(&src, &m_aJobNetPic[job]);
    }
    if (!m_apResamplers[job]) {
        m_apResamplers[job].reset(rvcCUpsample::Create(m_uCpuFlags));
        if (!m_apResamplers[job]) return no_resampler;
    }
    return m_apResamplers[job]->Process(&src, &m_aJobNetPic[job]);
}

rvcResult rvcCFaceDetect::RunLevel(int32_t job, int32_t level) {
    // Level 0 is the one that finds the smallest faces, so it is skipped when all faces are known
    // to be large.
    if (level == 0 && m_bAllFacesLarge) return 0;
    rvcVppPicDesc& src = m_aJobInput[job];
    src.cropWidth = m_iWorkW;
    src.cropHeight = m_iWorkH;
    std::vector<rvcFaceBlob>& blobs = m_aPnetBlobs[level];
    const int32_t w = blobs[0].width, h = blobs[0].height;
    describe(m_aJobNetPic[job], m_aNetBufs[job].data.get(), m_aNetBufs[job].capacity / 3, w, h, w,
             ns_util::VIDEOFMT_RGB_PLANAR);
    // A level can be larger than the work picture: an unscaled longer side of 128 gives a smallest
    // face of 16 and a first scale of 1.25, which needs the upsampling path.
    const bool shrink = m_iWorkW > w && m_iWorkH > h;
    // A code without a failure kind leaves the level's input as it was.
    const rvcResult resized = Resize(job, src, shrink, kNoLevelScaler, kNoLevelResampler);
    if (ns_util::rvcFailed(resized)) return resized;
    if (resized == 0) LoadNetInput(m_aJobNetPic[job], w, h, blobs[0]);
    face_nets::ForwardStage1(m_apfnKernels, m_pnet, blobs);

    const rvcFaceBlob& out = blobs[9];
    const float s = m_scales[static_cast<size_t>(level)];
    std::vector<rvcFdCandidate>& cands = m_aLevelCands[level];
    for (int32_t r = 0; r < out.height; ++r)
        for (int32_t c = 0; c < out.width; ++c) {
            // Each output cell holds eight interleaved floats; the first two are the class scores
            // and the next four the box offsets.
            const float* p = out.data + (int64_t{r} * out.width + c) * 8;
            const float score = softmax1(p[0], p[1]);
            if (score < 0.6f) continue;
            // Cells lie 4 input pixels apart and each sees a window of 20. Dividing by the scale
            // returns to work pixels: column 10 at scale 0.25 gives x from 160 to 240.
            const float fc = static_cast<float>(4 * c), fr = static_cast<float>(4 * r);
            cands.push_back({score, R(fc / s), R(fr / s), R((fc + 20.0f) / s), R((fr + 20.0f) / s), 0, 1, p[2], p[3],
                             p[4], p[5]});
        }
    // The offsets are relative to the window as found, so they are applied before the box is
    // squared. Overlaps are then judged on the boxes that go on to the next stage.
    ApplyRegression(cands);
    MakeSquare(cands);
    NonMaxSuppress(cands, 0.45f, true);
    return 0;
}

rvcResult rvcCFaceDetect::CropCandidate(const rvcFdCandidate& c, int32_t job, int32_t n,
                                        std::vector<rvcFaceBlob>& blobs) {
    const rvcVppPicDesc& input = m_aJobInput[job];
    const int32_t P = m_iWorkW, Q = m_iWorkH;
    // Box corners are inclusive, hence the added 1.
    const int32_t x = c.x0, y = c.y0, w = c.x1 - c.x0 + 1, h = c.y1 - c.y0 + 1;
    int32_t xc = x, yc = y, wc = w, hc = h;
    bool clipped = false;
    // A box past both sides is cut twice and ends at the full width: x = -5 with w = P + 10 gives
    // P + 5, then P.
    if (x + w > P) wc = P - x, clipped = true;
    if (y + h > Q) hc = Q - y, clipped = true;
    if (x < 0) wc = wc + x, xc = 0, clipped = true;
    if (y < 0) hc = hc + y, yc = 0, clipped = true;
    rvcVppPicDesc& net = m_aJobNetPic[job];
    describe(net, m_aNetBufs[job].data.get(), int64_t{n} * n, n, n, n, ns_util::VIDEOFMT_RGB_PLANAR);
    if (clipped) {
        const float fn = static_cast<float>(n);
        // The part inside the picture is placed where it would lie in the n x n input. With x =
        // -10, w = 48 and n = 24, the remaining 38 columns become 19, starting at column 5.
        const int32_t ox = R(static_cast<float>((xc - x) * n) / static_cast<float>(w));
        const int32_t oy = R(static_cast<float>((yc - y) * n) / static_cast<float>(h));
        const int32_t ow = R(static_cast<float>(wc * n) / static_cast<float>(w));
        const int32_t oh = R(static_cast<float>(hc * n) / static_cast<float>(h));
        (void)fn;
        // The area outside the picture stays black, and the buffer still holds the previous
        // candidate until it is cleared.
        for (int32_t i = 0; i < 3; ++i) std::memset(net.plane[i], 0, static_cast<size_t>(n) * n);
        net.cropX = ox;
        net.cropY = oy;
        // Offset and width are rounded separately and may overshoot by one: x = -1 with w = 48
        // gives offset 1 and width 24 in a 24-pixel input, so the width is limited to 23.
        net.cropWidth = std::min(n - ox, ow);
        net.cropHeight = std::min(n - oy, oh);
    }
    rvcVppPicDesc src = input;
    // The work picture may start after a margin left by the turn, so its own crop origin is added.
    src.cropX = input.cropX + xc;
    src.cropY = input.cropY + yc;
    src.cropWidth = wc;
    src.cropHeight = hc;
    // A source wholly outside the picture has nothing to crop.
    if (wc <= 0 || hc <= 0 || net.cropWidth <= 0 || net.cropHeight <= 0) return kBadPicture;
    // Both sides must shrink for the bilinear scaler; a mix of shrinking and growing goes to the
    // resampler.
    const bool shrink = wc > net.cropWidth && hc > net.cropHeight;
    if (rvcResult rc = Resize(job, src, shrink, kNoCropScaler, kNoCropResampler)) return rc;
    LoadNetInput(net, n, n, blobs[0]);
    return 0;
}

rvcResult rvcCFaceDetect::Run(void* argument) {
    if (!argument) return kNullJob;
    const job_arg& a = *static_cast<const job_arg*>(argument);
    const int32_t j = a.index;
    // The job's lists are indexed by it: an index the stages never make is
    // refused like an unknown kind.
    if (j < 0 || j >= kJobs) return kBadKind;
    switch (a.kind) {
        case 0:
            // Levels write to their own candidate lists, so jobs with different levels do not
            // touch each other's results.
            for (int32_t level : m_aJobScales[j])
                if (rvcResult rc = RunLevel(j, level)) return rc;
            return 0;
        case 1:
            // The dealt numbers index the stage's list directly, so that list must not be sorted
            // or resized while jobs run.
            for (int32_t k : m_aJobCands[j]) {
                const rvcResult cropped = CropCandidate(m_stage1[static_cast<size_t>(k)], j, 24, m_aRnetBlobs[j]);
                if (ns_util::rvcFailed(cropped)) return cropped;
                face_nets::ForwardStage2(m_apfnKernels, m_rnet, m_aRnetBlobs[j]);
                CollectOutput(m_aRnetBlobs[j][13], m_aRnetBlobs[j][14], 0.7f, m_stage1[static_cast<size_t>(k)],
                              m_aJobOut[j]);
            }
            return 0;
        case 2:
            for (int32_t k : m_aJobCands[j]) {
                const rvcResult cropped = CropCandidate(m_stage2[static_cast<size_t>(k)], j, 48, m_aOnetBlobs[j]);
                if (ns_util::rvcFailed(cropped)) return cropped;
                face_nets::ForwardStage3(m_apfnKernels, m_onet, m_aOnetBlobs[j]);
                CollectOutput(m_aOnetBlobs[j][11], m_aOnetBlobs[j][12], 0.8f, m_stage2[static_cast<size_t>(k)],
                              m_aJobOut[j]);
            }
            return 0;
        default:
            return kBadKind;
    }
}

rvcResult rvcCFaceDetect::RunStage1() {
    for (job_arg& a : m_aJobArgs) a.kind = 0;
    for (auto& l : m_aLevelCands) l.clear();
    if (rvcResult rc = RunJobs(m_iJobCount >= 2, m_aJobScales)) return rc;
    // Levels are merged in order, so the result does not depend on which job finished first.
    // Suppression runs again across levels, because one face can be found at several scales.
    m_stage1.clear();
    for (const auto& l : m_aLevelCands)
        for (const rvcFdCandidate& c : l)
            if (c.valid) m_stage1.push_back(c);
    NonMaxSuppress(m_stage1, 0.4f, true);
    // The order matters: the cap needs the sorted list, and boxes are validated only afterwards,
    // so fewer than the maximum may remain.
    cap(m_stage1, m_nMaxStage1);
    ValidateBoxes(m_stage1);
    return 0;
}

rvcResult rvcCFaceDetect::RunStage2() {
    for (job_arg& a : m_aJobArgs) a.kind = 1;
    for (int32_t j = 0; j < kJobs; ++j) m_aJobCands[j].clear(), m_aJobOut[j].clear();
    const int32_t dealt = DealCandidates(m_stage1);
    if (rvcResult rc = RunJobs(m_iJobCount > 1 && dealt > 1, m_aJobCands)) return rc;
    m_stage2.clear();
    for (int32_t j = 0; j < m_iJobCount; ++j)
        for (const rvcFdCandidate& c : m_aJobOut[j])
            if (c.valid) m_stage2.push_back(c);
    // The boxes are corrected here but not yet squared; RunStage3 does that after setting aside
    // the near-certain ones.
    ApplyRegression(m_stage2);
    NonMaxSuppress(m_stage2, 0.5f, true);
    cap(m_stage2, m_nMaxStage2);
    return 0;
}

rvcResult rvcCFaceDetect::RunStage3() {
    for (job_arg& a : m_aJobArgs) a.kind = 2;
    for (int32_t j = 0; j < kJobs; ++j) m_aJobCands[j].clear(), m_aJobOut[j].clear();
    m_stage3.clear();
    int32_t dealt = 0;
    for (size_t k = 0; k < m_stage2.size(); ++k) {
        const rvcFdCandidate& c = m_stage2[k];
        if (!c.valid) continue;
        // A candidate this certain skips the third network. It is copied before MakeSquare, so it
        // keeps its corrected shape, and its offsets are cleared because the regression below
        // would otherwise apply them a second time.
        if (c.score > 0.998f) {
            rvcFdCandidate kept = c;
            kept.dx0 = kept.dy0 = kept.dx1 = kept.dy1 = 0;
            m_stage3.push_back(kept);
        } else {
            m_aJobCands[dealt % m_iJobCount].push_back(static_cast<int32_t>(k));
            ++dealt;
        }
    }
    // Neither call reorders or removes records, so the indices dealt above still point at the same
    // candidates.
    MakeSquare(m_stage2);
    ValidateBoxes(m_stage2);
    if (rvcResult rc = RunJobs(m_iJobCount > 1 && dealt > 1, m_aJobCands)) return rc;
    for (int32_t j = 0; j < m_iJobCount; ++j)
        for (const rvcFdCandidate& c : m_aJobOut[j])
            if (c.valid) m_stage3.push_back(c);
    ApplyRegression(m_stage3);
    // The last suppression compares the overlap with the smaller box, which also removes a small
    // box lying inside a larger one.
    NonMaxSuppress(m_stage3, 0.5f, false);
    ValidateBoxes(m_stage3);
    return 0;
}

void rvcCFaceDetect::ApplyRegression(std::vector<rvcFdCandidate>& list) {
    for (rvcFdCandidate& c : list) {
        if (!c.valid) continue;
        // Both sizes are taken before any edge moves, so all four offsets scale by the original
        // box. The products are cut toward zero: a width of 100 and an offset of -0.057 move the
        // edge by -5.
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
        // Grows the shorter side around the same centre: x 10..29 with y 10..49 becomes x 0..39.
        // The square may reach past the picture, which CropCandidate fills with black.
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
        // Corrected edges may have crossed, so they are compared in sorted order and stored that
        // way. A box that does not reach at least 4 pixels into the picture is dropped; one that
        // merely overhangs an edge stays.
        if (xb < 4 || xa > m_iWorkW - 4 || yb < 4 || ya > m_iWorkH - 4) {
            c.valid = 0;
            Log("[FD] ValidCheck-OverBound, (%d,%d,%d,%d,%d,%d)", xa, xb, ya, yb, m_iWorkW, m_iWorkH);
            continue;
        }
        c.x0 = xa, c.x1 = xb, c.y0 = ya, c.y1 = yb;
    }
}

void rvcCFaceDetect::NonMaxSuppress(std::vector<rvcFdCandidate>& list, float threshold, bool union_mode) {
    // The stable sort keeps equal scores in their former order, so results are repeatable. Losers
    // are only marked invalid and stay in the list.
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
            // For a 50x50 box inside a 100x100 one, the overlap is 0.25 of the union but 1.0 of
            // the smaller box, so only the second mode drops it at a threshold of 0.5.
            const float den = union_mode ? static_cast<float>(a.area + b.area - inter)
                                         : static_cast<float>(std::min(a.area, b.area));
            if (static_cast<float>(inter) / den > threshold) b.valid = 0;
        }
    }
}

void rvcCFaceDetect::NormaliseFaces() {
    m_faces.clear();
    const float ww = static_cast<float>(m_iWorkW), wh = static_cast<float>(m_iWorkH);
    for (const rvcFdCandidate& c : m_stage3) {
        if (!c.valid) continue;
        const float nx0 = static_cast<float>(c.x0) / ww, nx1 = static_cast<float>(c.x1) / ww;
        const float ny0 = static_cast<float>(c.y0) / wh, ny1 = static_cast<float>(c.y1) / wh;
        rvcFdFace f{c.score, nx0, ny0, nx1, ny1, 0, 0};
        // Turns the box back to the orientation of the input. Mirroring an axis swaps its two
        // edges so that x0 stays left of x1: for rotation 1, nx 0.1..0.3 and ny 0.2..0.5 become x
        // 0.2..0.5 and y 0.7..0.9. Nothing is clamped, so an overhanging box can leave 0..1.
        switch (m_iRotationUsed) {
            case 1: f.x0 = ny0, f.y0 = 1 - nx1, f.x1 = ny1, f.y1 = 1 - nx0; break;
            case 2: f.x0 = 1 - nx1, f.y0 = 1 - ny1, f.x1 = 1 - nx0, f.y1 = 1 - ny0; break;
            case 3: f.x0 = 1 - ny1, f.y0 = nx0, f.x1 = 1 - ny0, f.y1 = nx1; break;
            default: break;
        }
        m_faces.push_back(f);
    }
}

}  // namespace ns_vpp
