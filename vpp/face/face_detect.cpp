// The face detector's object, parameters and frame scheduling; the cascade
// itself is face_cascade.cpp.
#include "vpp/face/face_detect.h"

#include "codec/util/cpu_brand.h"
#include "codec/util/cpu_flags.h"
#include "compat/clock/clock.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/kernel_choice.h"
#include "vpp/rotate_mirror.h"
#include "vpp/upsample_scaler.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace ns_vpp {
namespace {

// Decides for each picture whether the full face cascade runs or cheaper results stand in for it,
// and publishes the outcome as one list. Process asks BeginFrame first, which either publishes and
// skips, or lets the cascade fill m_faces. FinishFrame then matches those faces against the
// running trackers, and Publish writes m_result, which GetParam copies out. With tracking on, the
// pace is set by m_nFrameInterval, which grows while the faces are steady and drops when a tracker
// weakens, is lost or collides with another.
constexpr rvcResult kNoFramingRotation = static_cast<rvcResult>(0xFEC8FFEEu);
constexpr rvcResult kNoFramingList = static_cast<rvcResult>(0xFEBAFFEEu);
constexpr rvcResult kNoFramingControl = static_cast<rvcResult>(0xFE80FFEEu);
constexpr rvcResult kNoTracker = static_cast<rvcResult>(0xFC41FFEEu);

// The overlap function takes both x values and then both y values, while the face struct stores
// x0, y0, x1, y1, so the arguments are reordered here.
float box_overlap(const rvcFdFace& a, const rvcFdFace& b) {
    return rvcTrackBoxOverlap(a.x0, a.x1, a.y0, a.y1, b.x0, b.x1, b.y0, b.y1);
}

rvcFdFace read_tracker(rvcCTrack& t) {
    rvcFdFace f{};
    rvcFaceBox box{};
    t.GetParam(rvcCTrack::kParamConfidence, &f.score);
    t.GetParam(rvcCTrack::kParamBoxOut, &box);
    t.GetParam(rvcCTrack::kParamSteps, &f.frames);
    f.x0 = box.left, f.y0 = box.top, f.x1 = box.right, f.y1 = box.bottom;
    f.id = static_cast<int32_t>(box.id);
    return f;
}

// An empty slot counts as inactive, so a true result also tells the caller that the pointer may be
// used.
bool tracker_active(rvcCTrack* t) {
    if (!t) return false;
    int32_t on = 0;
    t->GetParam(rvcCTrack::kParamActiveOut, &on);
    return on != 0;
}

}  // namespace

rvcCFaceDetect* rvcCFaceDetect::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCFaceDetect(cpu_word); }

// The standard library may report 0 processors when it cannot tell, hence the floor of 1. An empty
// brand string counts as unread, which CpuClass turns into class 4.
rvcFdHost rvcCFaceDetect::ThisMachine() {
    rvcFdHost h;
    char brand[64] = {};
    h.brand_read = ns_util::rvcGetCpuBrandString(brand, sizeof brand) == 0 && brand[0] != 0;
    h.brand = brand;
    h.cores = ns_util::rvcGetCoreCount();
    h.processors = std::max(1, static_cast<int32_t>(std::thread::hardware_concurrency()));
    h.ghz = static_cast<float>(ns_util::rvcGetCpuGHz());
    return h;
}

int32_t rvcCFaceDetect::CpuClass(const rvcFdHost& host) {
    if (!host.brand_read) return 4;
    std::string s = host.brand.substr(0, 48);
    // Padding to exactly 48 characters keeps every index up to 47 valid for the suffix scan below,
    // however short the brand is.
    s.resize(48, '\0');
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    auto has = [&](const char* word) { return s.find(word) != std::string::npos; };
    if (has("intel")) {
        const int32_t c = host.cores;
        const bool xeon = has("xeon"), i9 = has("i9"), i7 = has("i7"), i5 = has("i5"), i3 = has("i3"),
                   atom = has("atom");
        bool low_power = false;
        // Looks for a 'y' in the five characters after the first dash: in "i7-8500y" these are 8,
        // 5, 0, 0, y, so the part is low power. That test comes before the core counts, so such a
        // part is class 4 whatever its series.
        const size_t dash = s.find('-');
        if (dash != std::string::npos)
            for (size_t p = dash + 1; p <= std::min<size_t>(dash + 5, 47); ++p)
                if (s[p] == 'y') low_power = true;
        if (atom || low_power) return 4;
        if (c >= 6) return 1;
        if (c >= 4 && (xeon || i9 || i7)) return 1;
        if (c >= 2 && (xeon || i9 || i7 || i5)) return 2;
        if (c >= 2 && i3) return 3;
        return 4;
    }
    // Other processors are judged by logical count and clock alone. Six at 2.6 GHz give class 2,
    // while four at the same clock give class 3, the best that four or five can reach.
    const int32_t p = host.processors;
    const float g = host.ghz;
    if (p <= 1) return 4;
    if (p >= 8) return 1;
    if (p >= 6) return g >= 3.0f ? 1 : g >= 2.5f ? 2 : g >= 2.0f ? 3 : 4;
    if (p >= 4) return g >= 2.0f ? 3 : 4;
    return 4;
}

// A given host is copied and stops ClassifyCpu from reading the machine. The kernel table is
// chosen once here, so a later change of CPU word has no way in.
rvcCFaceDetect::rvcCFaceDetect(uint32_t cpu_word, const rvcFdHost* host)
    : rvcIVppAlgoBase(kTypeId),
      m_uCpuFlags(cpu_word),
      m_bHostGiven(host != nullptr),
      m_pModel(&rvcCurrentFaceModel()),
      m_apfnKernels(*rvcChooseForm(kernels::face::forms(), cpu_word).fn) {
    if (host) m_host = *host;
    for (int32_t i = 0; i < kJobs; ++i) m_aJobArgs[i] = {0, i};
}

rvcCFaceDetect::~rvcCFaceDetect() { Reset(); }

// Longer text is cut to 127 characters. The finished text goes out through "%s", so a percent sign
// in it is not read as a format again.
void rvcCFaceDetect::Log(const char* format, ...) {
    if (!m_pErrHelp) return;
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_pErrHelp->Print(1, "%s", text);
}

// Creates the auto framing on first use. The code to return on failure comes from the caller, so
// that each entry point reports its own.
rvcResult rvcCFaceDetect::EnsureFraming(rvcResult code) {
    if (m_pFraming) return 0;
    m_pFraming.reset(rvcCAutoFraming::Create());
    return m_pFraming ? 0 : code;
}

rvcResult rvcCFaceDetect::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    switch (param) {
        case kParamRotation: {
            // Only quarter turns 0..3 exist; any other value would reach the
            // rotation as an angle it does not have.
            const int32_t r = *static_cast<const int32_t*>(value);
            if (r < 0 || r > 3) return kBadRotation;
            m_iRotation = r;
            if (rvcResult rc = EnsureFraming(kNoFramingRotation)) return rc;
            return m_pFraming->SetParam(0, value);
        }
        case kParamFramingFaces:
            if (rvcResult rc = EnsureFraming(kNoFramingList)) return rc;
            return m_pFraming->SetParam(1, value);
        // Takes effect the next time ClassifyCpu works out the interval, which BeginFrame does on
        // each frame while tracking is off.
        case kParamBudget: m_iBudgetFactor = *static_cast<const int32_t*>(value); return 0;
        case kParamTracking: m_bTrackingOn = *static_cast<const int32_t*>(value) != 0 ? 1 : 0; return 0;
        case vppparam::share_threads: m_threadMgr.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value)); return 0;
        // The pointer is borrowed, not owned, and must outlive its use here. A tracker receives it
        // only when it is created in FinishFrame.
        case vppparam::err_help: m_pErrHelp = static_cast<ns_util::rvcCErrHelp*>(value); return 0;
        default:
            return 0;
    }
}

// The whole result struct is copied, so out must have room for an rvcFaceDetectResult. Another id
// returns 0 and leaves out untouched.
rvcResult rvcCFaceDetect::GetParam(int32_t param, void* out) {
    if (!out) return kNullOut;
    if (param == kParamFaceList) std::memcpy(out, &m_result, sizeof m_result);
    return 0;
}

rvcResult rvcCFaceDetect::Control(int32_t op, void* a, void* b) {
    if (op != kOpFraming) return 0;
    if (rvcResult rc = EnsureFraming(kNoFramingControl)) return rc;
    return m_pFraming->Control(2, a, b);
}

rvcResult rvcCFaceDetect::Process(const rvcVppPicDesc* in, const rvcVppPicDesc*) {
    if (!in) return kBadPicture;
    if (in->format == ns_util::VIDEOFMT_HW_SURFACE) return kBadFormat;
    if (!in->plane[0] || in->cropWidth < 160 || in->cropHeight < 90) return kBadPicture;
    const int64_t now = static_cast<int64_t>(compat::monotonic_ms()) * 1000;
    bool skip = false;
    if (rvcResult rc = BeginFrame(*in, now, skip)) return rc;
    if (skip) {
        ++m_uFrameCount;
        return 0;
    }
    // Both marks are set before the work, so an attempt that fails later still counts for the
    // pacing of either mode.
    m_iLastDetectUs = now;
    m_uLastDetectFrame = m_uFrameCount;
    if (rvcResult rc = SetupGeometry(in->cropWidth, in->cropHeight)) {
        Reset();
        return rc;
    }
    if (rvcResult rc = PreparePicture(*in)) return rc;
    if (rvcResult rc = RunStage1()) return rc;
    RunStage2();
    if (rvcResult rc = RunStage3()) return rc;
    // Turns the boxes into fractions of the picture. The size check below and the matching against
    // tracker boxes in FinishFrame both rely on that, so it must come first.
    NormaliseFaces();
    // The longer the frame interval, the fewer detections lie between two refreshes: interval 0
    // gives 60, 3 gives 15 and 30 gives 1. It uses the interval as it stands before FinishFrame
    // raises it.
    const uint64_t every = static_cast<uint64_t>(60 / (m_nFrameInterval + 1));
    if (every == 0 || m_uDetectCount % every == 0) RefreshAllFacesLarge();
    FinishFrame(*in);
    ++m_uDetectCount;
    ++m_uFrameCount;
    return 0;
}

void rvcCFaceDetect::RefreshAllFacesLarge() {
    // The limit lies halfway between the minimum face and that size divided by 0.709: for 80 it is
    // (112.8 + 80) / 2, about 96.4 work pixels. One face below it in either direction clears the
    // flag; an empty list leaves it set.
    const float t = (static_cast<float>(m_iMinFace) / 0.709f + static_cast<float>(m_iMinFace)) * 0.5f;
    m_bAllFacesLarge = 1;
    for (const rvcFdFace& f : m_faces)
        if ((f.x1 - f.x0) * static_cast<float>(m_iWorkW) < t || (f.y1 - f.y0) * static_cast<float>(m_iWorkH) < t)
            m_bAllFacesLarge = 0;
}

// The class is worked out once and kept, but the interval is computed anew on each call so that a
// changed budget factor counts. Factor 3 on class 2 gives 3 x 200000 us, or 0.6 s.
void rvcCFaceDetect::ClassifyCpu() {
    if (m_iCpuClass == -1) {
        if (!m_bHostGiven) {
            m_host = ThisMachine();
            m_bHostGiven = true;
        }
        m_iCpuClass = CpuClass(m_host);
        if (m_iCpuClass == 1)
            m_nMaxStage1 = 16, m_nMaxStage2 = 8, m_iBaseIntervalUs = 100000;
        else if (m_iCpuClass == 2)
            m_nMaxStage1 = 8, m_nMaxStage2 = 4, m_iBaseIntervalUs = 200000;
        else
            m_nMaxStage1 = 4, m_nMaxStage2 = 2, m_iBaseIntervalUs = 300000;
    }
    // A caller's factor can be any int32: the product saturates instead of
    // wrapping round to a negative interval (which would detect every frame).
    const int64_t interval = int64_t{m_iBudgetFactor} * m_iBaseIntervalUs;
    // Factor 30000 on class 1 would be 3000000000 us, which is held at 2147483647.
    m_iIntervalUs = static_cast<int32_t>(std::clamp<int64_t>(interval, INT32_MIN, INT32_MAX));
}

rvcResult rvcCFaceDetect::BeginFrame(const rvcVppPicDesc& in, int64_t now, bool& skip) {
    if (!m_bTrackingOn) {
        ClassifyCpu();
        skip = now - m_iLastDetectUs < m_iIntervalUs;
        if (skip) Publish(m_faces);
        return 0;
    }
    m_bTrackersAdvanced = 0;
    // Clears this frame's slot in the ring of five. A frame without a detection thus counts as no
    // face seen when FinishFrame judges stability.
    m_afSingleFaceScores[m_uFrameCount % 5] = 0;
    // With steady faces the interval grows by 3 at each detection, so detections fall on frames 0,
    // 3, 9, 18 and so on.
    if (m_uFrameCount == 0 || m_uFrameCount - m_uLastDetectFrame >= static_cast<uint64_t>(m_nFrameInterval)) {
        skip = false;
        return 0;
    }
    // Tells FinishFrame that the trackers have already seen this picture, in case a loss below
    // still brings on a detection; otherwise they would step twice on one frame.
    m_bTrackersAdvanced = 1;
    skip = true;
    bool low = false, lost = false;
    for (auto& t : m_apTrackers) {
        if (!tracker_active(t.get())) continue;
        if (rvcResult rc = t->Control(rvcCTrack::kOpStep, const_cast<rvcVppPicDesc*>(&in), nullptr)) return rc;
        if (tracker_active(t.get())) {
            float c = 0;
            t->GetParam(rvcCTrack::kParamConfidence, &c);
            // Low confidence alone does not force a detection now; it only shortens the interval
            // below. A tracker that goes inactive does force one on this same frame.
            if (c < 0.5f) low = true;
        } else {
            lost = true;
            skip = false;
        }
    }
    // Pairs are marked first and switched off afterwards, so that in a cluster of three each
    // tracker is still compared with both others. Both sides of a pair go, since nothing here
    // tells which one holds the right face; the detection that follows finds them again.
    bool marked[kMaxTrackers] = {};
    bool any = false;
    for (int32_t i = 0; i < kMaxTrackers; ++i) {
        if (!tracker_active(m_apTrackers[i].get())) continue;
        const rvcFdFace a = read_tracker(*m_apTrackers[i]);
        for (int32_t j = 0; j < kMaxTrackers; ++j) {
            if (j == i || !tracker_active(m_apTrackers[j].get())) continue;
            const rvcFdFace b = read_tracker(*m_apTrackers[j]);
            if (box_overlap(a, b) > 0.25f) marked[i] = marked[j] = any = true;
        }
    }
    if (any) {
        lost = true;
        for (int32_t i = 0; i < kMaxTrackers; ++i) {
            if (!marked[i]) continue;
            int32_t zero = 0;
            m_apTrackers[i]->SetParam(rvcCTrack::kParamActive, &zero);
            skip = false;
        }
    }
    // An interval of 9 becomes 6, so the next detection comes three frames sooner. The floor of 0
    // matters because BeginFrame casts the value to unsigned.
    if (low) m_nFrameInterval = std::max(m_nFrameInterval - 3, 0);
    if (lost) m_nFrameInterval = 0;
    if (skip) {
        m_tracked.clear();
        for (auto& t : m_apTrackers)
            if (tracker_active(t.get())) m_tracked.push_back(read_tracker(*t));
        Publish(m_tracked);
    }
    return 0;
}

rvcResult rvcCFaceDetect::FinishFrame(const rvcVppPicDesc& in) {
    if (!m_bTrackingOn) {
        Publish(m_faces);
        return 0;
    }
    rvcVppPicDesc* pic = const_cast<rvcVppPicDesc*>(&in);
    m_tracked.clear();
    // Raised on the assumption that all is steady; the loop over unmatched faces sets it back to 0
    // if a face is unconfirmed or finds no free tracker.
    m_nFrameInterval = std::min(m_nFrameInterval + 3, 30);
    const size_t n = m_faces.size();
    float* ring = m_afSingleFaceScores;
    bool stable = false;
    if (n == 0) {
        ring[m_uFrameCount % 5] = 0;
    } else if (n == 1) {
        ring[m_uFrameCount % 5] = m_faces[0].score;
        int32_t above = 0;
        // A single face is stable once three of the last five frames scored above 0.5. Scores of
        // 0.9 on frames 0, 1 and 2 give counts 1, 2 and 3, so it is accepted on frame 2; until
        // then the interval stays 0 and each frame is detected.
        for (int32_t i = 0; i < 5; ++i) above += ring[i] > 0.5f ? 1 : 0;
        stable = above > 2;
    } else {
        for (int32_t i = 0; i < 5; ++i) ring[i] = 0;
    }
    // Each detection can go to one tracker only. Trackers choose in slot order, so an earlier slot
    // takes its best overlap before later ones see what is left.
    std::vector<bool> available(n, true);
    for (auto& t : m_apTrackers) {
        if (!tracker_active(t.get())) continue;
        rvcFdFace tf = read_tracker(*t);
        int32_t winner = -1;
        float best = -1.0f;
        for (size_t f = 0; f < n; ++f) {
            if (!available[f]) continue;
            const float c = box_overlap(tf, m_faces[f]);
            if (c >= 0.0625f && c >= best) best = c, winner = static_cast<int32_t>(f);
        }
        float score;
        if (winner >= 0) {
            const rvcFdFace& w = m_faces[static_cast<size_t>(winner)];
            // A trusted detection restarts the tracker on the detected box under its old id, which
            // removes drift. A weaker one only uses up the detection, and the tracker's own box is
            // kept.
            if (stable || w.score > 0.999f) {
                rvcFaceBox box{w.x0, w.y0, w.x1, w.y1, static_cast<uint32_t>(tf.id)};
                t->SetParam(rvcCTrack::kParamBox, &box);
                t->Control(rvcCTrack::kOpStart, pic, nullptr);
                tf.x0 = w.x0, tf.y0 = w.y0, tf.x1 = w.x1, tf.y1 = w.y1;
                // Detector scores enter the list with 1.0 added, tracker confidences as they are.
                // Publish does not copy the score.
                score = w.score + 1.0f;
            } else {
                if (!m_bTrackersAdvanced) {
                    if (rvcResult rc = t->Control(rvcCTrack::kOpStep, pic, nullptr)) return rc;
                    const int32_t id = tf.id;
                    tf = read_tracker(*t);
                    tf.id = id;
                }
                t->GetParam(rvcCTrack::kParamConfidence, &score);
            }
            available[static_cast<size_t>(winner)] = false;
        } else {
            // No detection matched, but the tracker is not dropped for that; it follows the
            // picture on its own and may go inactive by itself.
            if (!m_bTrackersAdvanced) {
                if (rvcResult rc = t->Control(rvcCTrack::kOpStep, pic, nullptr)) return rc;
                const int32_t id = tf.id;
                tf = read_tracker(*t);
                tf.id = id;
            }
            t->GetParam(rvcCTrack::kParamConfidence, &score);
        }
        // Tested again because the step above may have ended the tracker, and its face must then
        // not be listed.
        if (tracker_active(t.get())) {
            int32_t frames = 0;
            t->GetParam(rvcCTrack::kParamSteps, &frames);
            m_tracked.push_back({score, tf.x0, tf.y0, tf.x1, tf.y1, frames, tf.id});
        }
    }
    for (size_t f = 0; f < n; ++f) {
        if (!available[f]) continue;
        rvcFdFace face = m_faces[f];
        // With several faces, or one not yet stable, a new face needs a score above 0.999.
        // Otherwise it is left out, takes no id, and the next frame detects again.
        if (!stable && face.score <= 0.999f) {
            m_nFrameInterval = 0;
            continue;
        }
        face.id = m_iNextTrackId++;
        // A slot that was never filled also counts as free; its tracker is created on first use
        // and reused afterwards.
        int32_t slot = -1;
        for (int32_t i = 0; i < kMaxTrackers && slot < 0; ++i)
            if (!tracker_active(m_apTrackers[i].get())) slot = i;
        if (slot >= 0) {
            auto& t = m_apTrackers[slot];
            if (!t) {
                t.reset(rvcCTrack::Create(m_uCpuFlags));
                if (!t) return kNoTracker;
                t->SetParam(vppparam::err_help, m_pErrHelp);
            }
            rvcFaceBox box{face.x0, face.y0, face.x1, face.y1, static_cast<uint32_t>(face.id)};
            t->SetParam(rvcCTrack::kParamBox, &box);
            t->Control(rvcCTrack::kOpStart, pic, nullptr);
        } else {
            // With all five slots busy the face is still published, but nothing follows it, so the
            // next frame must detect again.
            m_nFrameInterval = 0;
        }
        face.score += 1.0f;
        m_tracked.push_back(face);
    }
    Publish(m_tracked);
    return 0;
}

// Sorts the caller's list in place, largest area first; equal areas keep their order. If there are
// more faces than the result holds, the smallest are the ones cut.
void rvcCFaceDetect::Publish(std::vector<rvcFdFace>& list) {
    std::stable_sort(list.begin(), list.end(), [](const rvcFdFace& a, const rvcFdFace& b) {
        return (a.x1 - a.x0) * (a.y1 - a.y0) > (b.x1 - b.x0) * (b.y1 - b.y0);
    });
    int32_t count = 0;
    for (const rvcFdFace& f : list) {
        if (count == rvcFaceDetectResult::kCapacity) break;
        // A box wholly outside the picture is dropped and takes no place in the result. Partly
        // visible boxes stay, limited to -1..2, so an x0 of -1.4 becomes -1.
        if (f.x1 < 0 || f.x0 > 1 || f.y1 < 0 || f.y0 > 1) {
            Log("[FD] FD-OverBound, (%.3f,%.3f,%.3f,%.3f)", f.x0, f.x1, f.y0, f.y1);
            continue;
        }
        m_result.face[count++] = {std::max(f.x0, -1.0f), std::max(f.y0, -1.0f), std::min(f.x1, 2.0f),
                                  std::min(f.y1, 2.0f), static_cast<uint32_t>(f.id)};
    }
    m_result.count = count;
}

// Returns the detector to its starting state after a failed geometry setup and on destruction. The
// caller's rotation and tracking choice go back to their defaults, while the budget factor,
// processor class and frame interval stay.
void rvcCFaceDetect::Reset() {
    m_iJobCount = 1;
    for (int32_t i = 0; i < kJobs; ++i) m_aJobArgs[i] = {0, 0};
    m_pCsc.reset();
    for (auto& s : m_apScalers) s.reset();
    for (auto& r : m_apResamplers) r.reset();
    m_pRotate.reset();
    m_pFraming.reset();
    m_iRotation = 0;
    // Frame count 0 makes the next frame a detection when tracking is on, whatever interval was
    // left over.
    m_uFrameCount = m_uDetectCount = 0;
    // No accepted picture has a size of -1, so the stored size cannot match the next crop.
    m_iLastCropW = m_iLastCropH = -1;
    m_iRotationUsed = m_iWorkW = m_iWorkH = m_iWorkW16 = m_iWorkH16 = 0;
    m_iScaledW = m_iScaledH = m_iScaledW16 = m_iScaledH16 = 0;
    m_iMinFace = 80;
    // Each capacity is cleared with its memory, so no buffer claims room it no longer has. The
    // picture descriptors are emptied next, so that none keeps pointing into freed memory.
    for (buffer* b : {&m_scaledBuf, &m_rgbBuf, &m_rotatedBuf}) b->data.reset(), b->capacity = 0;
    for (buffer& b : m_aNetBufs) b.data.reset(), b.capacity = 0;
    m_scaledPic = m_rgbPic = m_rotatedPic = {};
    for (int32_t i = 0; i < kJobs; ++i) m_aJobInput[i] = m_aJobNetPic[i] = {};
    m_scales.clear();
    m_pnet.clear();
    m_rnet.clear();
    m_onet.clear();
    for (int32_t i = 0; i < kJobs; ++i) {
        m_aPnetBlobs[i].clear();
        m_aRnetBlobs[i].clear();
        m_aOnetBlobs[i].clear();
        m_aJobScales[i].clear();
        m_aJobCands[i].clear();
        m_aLevelCands[i].clear();
        m_aJobOut[i].clear();
    }
    m_stage1.clear();
    m_stage2.clear();
    m_stage3.clear();
    m_faces.clear();
    m_result = {};
    m_bAllFacesLarge = 0;
    m_iNextTrackId = 0;
    m_bTrackingOn = 1;
    m_bTrackersAdvanced = 0;
    for (auto& t : m_apTrackers) t.reset();
    m_tracked.clear();
}

}  // namespace ns_vpp
