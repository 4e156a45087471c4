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

constexpr rvcResult kNoFramingRotation = static_cast<rvcResult>(0xFEC8FFEEu);
constexpr rvcResult kNoFramingList = static_cast<rvcResult>(0xFEBAFFEEu);
constexpr rvcResult kNoFramingControl = static_cast<rvcResult>(0xFE80FFEEu);
constexpr rvcResult kNoTracker = static_cast<rvcResult>(0xFC41FFEEu);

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

bool tracker_active(rvcCTrack* t) {
    if (!t) return false;
    int32_t on = 0;
    t->GetParam(rvcCTrack::kParamActiveOut, &on);
    return on != 0;
}

}  // namespace

rvcCFaceDetect* rvcCFaceDetect::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCFaceDetect(cpu_word); }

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
    s.resize(48, '\0');
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    auto has = [&](const char* word) { return s.find(word) != std::string::npos; };
    if (has("intel")) {
        const int32_t c = host.cores;
        const bool xeon = has("xeon"), i9 = has("i9"), i7 = has("i7"), i5 = has("i5"), i3 = has("i3"),
                   atom = has("atom");
        bool low_power = false;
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
    const int32_t p = host.processors;
    const float g = host.ghz;
    if (p <= 1) return 4;
    if (p >= 8) return 1;
    if (p >= 6) return g >= 3.0f ? 1 : g >= 2.5f ? 2 : g >= 2.0f ? 3 : 4;
    if (p >= 4) return g >= 2.0f ? 3 : 4;
    return 4;
}

rvcCFaceDetect::rvcCFaceDetect(uint32_t cpu_word, const rvcFdHost* host)
    : rvcIVppAlgoBase(kTypeId), cpu_word_(cpu_word), host_given_(host != nullptr),
      model_(&rvcCurrentFaceModel()),
      kernels_(rvcChooseForm(kernels::face::forms(), cpu_word).fn) {
    if (host) host_ = *host;
    for (int32_t i = 0; i < kJobs; ++i) job_args_[i] = {0, i};
}

rvcCFaceDetect::~rvcCFaceDetect() { Reset(); }

void rvcCFaceDetect::Log(const char* format, ...) {
    if (!err_help_) return;
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    err_help_->Print(1, "%s", text);
}

rvcResult rvcCFaceDetect::EnsureFraming(rvcResult code) {
    if (framing_) return 0;
    framing_.reset(new (std::nothrow) rvcCAutoFraming());
    return framing_ ? 0 : code;
}

rvcResult rvcCFaceDetect::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    switch (param) {
        case kParamRotation: {
            // Only quarter turns 0..3 exist; any other value would reach the
            // rotation as an angle it does not have.
            const int32_t r = *static_cast<const int32_t*>(value);
            if (r < 0 || r > 3) return kBadRotation;
            rotation_ = r;
            if (rvcResult rc = EnsureFraming(kNoFramingRotation)) return rc;
            return framing_->SetParam(0, value);
        }
        case kParamFramingFaces:
            if (rvcResult rc = EnsureFraming(kNoFramingList)) return rc;
            return framing_->SetParam(1, value);
        case kParamBudget:
            budget_factor_ = *static_cast<const int32_t*>(value);
            return 0;
        case kParamTracking:
            tracking_on_ = *static_cast<const int32_t*>(value) != 0 ? 1 : 0;
            return 0;
        case vppparam::share_threads:
            threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
            return 0;
        case vppparam::err_help:
            err_help_ = static_cast<ns_util::rvcCErrHelp*>(value);
            return 0;
        default:
            return 0;
    }
}

rvcResult rvcCFaceDetect::GetParam(int32_t param, void* out) {
    if (!out) return kNullOut;
    if (param == kParamFaceList) std::memcpy(out, &result_, sizeof result_);
    return 0;
}

rvcResult rvcCFaceDetect::Control(int32_t op, void* a, void* b) {
    if (op != kOpFraming) return 0;
    if (rvcResult rc = EnsureFraming(kNoFramingControl)) return rc;
    return framing_->Control(2, a, b);
}

rvcResult rvcCFaceDetect::Process(const rvcVppPicDesc* in, const rvcVppPicDesc*) {
    if (!in) return kBadPicture;
    if (in->format == ns_util::VIDEOFMT_HW_SURFACE) return kBadFormat;
    if (!in->plane[0] || in->cropWidth < 160 || in->cropHeight < 90) return kBadPicture;
    const int64_t now = static_cast<int64_t>(compat::monotonic_ms()) * 1000;
    bool skip = false;
    if (rvcResult rc = BeginFrame(*in, now, skip)) return rc;
    if (skip) {
        ++frame_count_;
        return 0;
    }
    last_detect_us_ = now;
    last_detect_frame_ = frame_count_;
    if (rvcResult rc = SetupGeometry(in->cropWidth, in->cropHeight)) {
        Reset();
        return rc;
    }
    if (rvcResult rc = PreparePicture(*in)) return rc;
    if (rvcResult rc = RunStage1()) return rc;
    RunStage2();
    if (rvcResult rc = RunStage3()) return rc;
    NormaliseFaces();
    const uint64_t every = static_cast<uint64_t>(60 / (frame_interval_ + 1));
    if (every == 0 || detect_count_ % every == 0) RefreshAllFacesLarge();
    FinishFrame(*in);
    ++detect_count_;
    ++frame_count_;
    return 0;
}

void rvcCFaceDetect::RefreshAllFacesLarge() {
    const float t = (static_cast<float>(min_face_) / 0.709f + static_cast<float>(min_face_)) * 0.5f;
    all_faces_large_ = 1;
    for (const rvcFdFace& f : faces_)
        if ((f.x1 - f.x0) * static_cast<float>(work_w_) < t || (f.y1 - f.y0) * static_cast<float>(work_h_) < t)
            all_faces_large_ = 0;
}

void rvcCFaceDetect::ClassifyCpu() {
    if (cpu_class_ == -1) {
        if (!host_given_) {
            host_ = ThisMachine();
            host_given_ = true;
        }
        cpu_class_ = CpuClass(host_);
        if (cpu_class_ == 1) max_stage1_ = 16, max_stage2_ = 8, base_interval_us_ = 100000;
        else if (cpu_class_ == 2) max_stage1_ = 8, max_stage2_ = 4, base_interval_us_ = 200000;
        else max_stage1_ = 4, max_stage2_ = 2, base_interval_us_ = 300000;
    }
    interval_us_ = budget_factor_ * base_interval_us_;
}

rvcResult rvcCFaceDetect::BeginFrame(const rvcVppPicDesc& in, int64_t now, bool& skip) {
    if (!tracking_on_) {
        ClassifyCpu();
        skip = now - last_detect_us_ < interval_us_;
        if (skip) Publish(faces_);
        return 0;
    }
    trackers_advanced_ = 0;
    single_face_scores_[frame_count_ % 5] = 0;
    if (frame_count_ == 0 || frame_count_ - last_detect_frame_ >= static_cast<uint64_t>(frame_interval_)) {
        skip = false;
        return 0;
    }
    trackers_advanced_ = 1;
    skip = true;
    bool low = false, lost = false;
    for (auto& t : trackers_) {
        if (!tracker_active(t.get())) continue;
        if (rvcResult rc = t->Control(rvcCTrack::kOpStep, const_cast<rvcVppPicDesc*>(&in), nullptr)) return rc;
        if (tracker_active(t.get())) {
            float c = 0;
            t->GetParam(rvcCTrack::kParamConfidence, &c);
            if (c < 0.5f) low = true;
        } else {
            lost = true;
            skip = false;
        }
    }
    bool marked[kMaxTrackers] = {};
    bool any = false;
    for (int32_t i = 0; i < kMaxTrackers; ++i) {
        if (!tracker_active(trackers_[i].get())) continue;
        const rvcFdFace a = read_tracker(*trackers_[i]);
        for (int32_t j = 0; j < kMaxTrackers; ++j) {
            if (j == i || !tracker_active(trackers_[j].get())) continue;
            const rvcFdFace b = read_tracker(*trackers_[j]);
            if (box_overlap(a, b) > 0.25f) marked[i] = marked[j] = any = true;
        }
    }
    if (any) {
        lost = true;
        for (int32_t i = 0; i < kMaxTrackers; ++i) {
            if (!marked[i]) continue;
            int32_t zero = 0;
            trackers_[i]->SetParam(rvcCTrack::kParamActive, &zero);
            skip = false;
        }
    }
    if (low) frame_interval_ = std::max(frame_interval_ - 3, 0);
    if (lost) frame_interval_ = 0;
    if (skip) {
        tracked_.clear();
        for (auto& t : trackers_)
            if (tracker_active(t.get())) tracked_.push_back(read_tracker(*t));
        Publish(tracked_);
    }
    return 0;
}

rvcResult rvcCFaceDetect::FinishFrame(const rvcVppPicDesc& in) {
    if (!tracking_on_) {
        Publish(faces_);
        return 0;
    }
    rvcVppPicDesc* pic = const_cast<rvcVppPicDesc*>(&in);
    tracked_.clear();
    frame_interval_ = std::min(frame_interval_ + 3, 30);
    const size_t n = faces_.size();
    float* ring = single_face_scores_;
    bool stable = false;
    if (n == 0) {
        ring[frame_count_ % 5] = 0;
    } else if (n == 1) {
        ring[frame_count_ % 5] = faces_[0].score;
        int32_t above = 0;
        for (int32_t i = 0; i < 5; ++i) above += ring[i] > 0.5f ? 1 : 0;
        stable = above > 2;
    } else {
        for (int32_t i = 0; i < 5; ++i) ring[i] = 0;
    }
    std::vector<bool> available(n, true);
    for (auto& t : trackers_) {
        if (!tracker_active(t.get())) continue;
        rvcFdFace tf = read_tracker(*t);
        int32_t winner = -1;
        float best = -1.0f;
        for (size_t f = 0; f < n; ++f) {
            if (!available[f]) continue;
            const float c = box_overlap(tf, faces_[f]);
            if (c >= 0.0625f && c >= best) best = c, winner = static_cast<int32_t>(f);
        }
        float score;
        if (winner >= 0) {
            const rvcFdFace& w = faces_[static_cast<size_t>(winner)];
            if (stable || w.score > 0.999f) {
                rvcFaceBox box{w.x0, w.y0, w.x1, w.y1, static_cast<uint32_t>(tf.id)};
                t->SetParam(rvcCTrack::kParamBox, &box);
                t->Control(rvcCTrack::kOpStart, pic, nullptr);
                tf.x0 = w.x0, tf.y0 = w.y0, tf.x1 = w.x1, tf.y1 = w.y1;
                score = w.score + 1.0f;
            } else {
                if (!trackers_advanced_) {
                    if (rvcResult rc = t->Control(rvcCTrack::kOpStep, pic, nullptr)) return rc;
                    const int32_t id = tf.id;
                    tf = read_tracker(*t);
                    tf.id = id;
                }
                t->GetParam(rvcCTrack::kParamConfidence, &score);
            }
            available[static_cast<size_t>(winner)] = false;
        } else {
            if (!trackers_advanced_) {
                if (rvcResult rc = t->Control(rvcCTrack::kOpStep, pic, nullptr)) return rc;
                const int32_t id = tf.id;
                tf = read_tracker(*t);
                tf.id = id;
            }
            t->GetParam(rvcCTrack::kParamConfidence, &score);
        }
        if (tracker_active(t.get())) {
            int32_t frames = 0;
            t->GetParam(rvcCTrack::kParamSteps, &frames);
            tracked_.push_back({score, tf.x0, tf.y0, tf.x1, tf.y1, frames, tf.id});
        }
    }
    for (size_t f = 0; f < n; ++f) {
        if (!available[f]) continue;
        rvcFdFace face = faces_[f];
        if (!stable && face.score <= 0.999f) {
            frame_interval_ = 0;
            continue;
        }
        face.id = next_track_id_++;
        int32_t slot = -1;
        for (int32_t i = 0; i < kMaxTrackers && slot < 0; ++i)
            if (!tracker_active(trackers_[i].get())) slot = i;
        if (slot >= 0) {
            auto& t = trackers_[slot];
            if (!t) {
                t.reset(rvcCTrack::Create(cpu_word_));
                if (!t) return kNoTracker;
                t->SetParam(vppparam::err_help, err_help_);
            }
            rvcFaceBox box{face.x0, face.y0, face.x1, face.y1, static_cast<uint32_t>(face.id)};
            t->SetParam(rvcCTrack::kParamBox, &box);
            t->Control(rvcCTrack::kOpStart, pic, nullptr);
        } else {
            frame_interval_ = 0;
        }
        face.score += 1.0f;
        tracked_.push_back(face);
    }
    Publish(tracked_);
    return 0;
}

void rvcCFaceDetect::Publish(std::vector<rvcFdFace>& list) {
    std::stable_sort(list.begin(), list.end(), [](const rvcFdFace& a, const rvcFdFace& b) {
        return (a.x1 - a.x0) * (a.y1 - a.y0) > (b.x1 - b.x0) * (b.y1 - b.y0);
    });
    int32_t count = 0;
    for (const rvcFdFace& f : list) {
        if (count == rvcFaceDetectResult::kCapacity) break;
        if (f.x1 < 0 || f.x0 > 1 || f.y1 < 0 || f.y0 > 1) {
            Log("[FD] FD-OverBound, (%.3f,%.3f,%.3f,%.3f)", f.x0, f.x1, f.y0, f.y1);
            continue;
        }
        result_.face[count++] = {std::max(f.x0, -1.0f), std::max(f.y0, -1.0f), std::min(f.x1, 2.0f),
                                 std::min(f.y1, 2.0f), static_cast<uint32_t>(f.id)};
    }
    result_.count = count;
}

void rvcCFaceDetect::Reset() {
    job_count_ = 1;
    for (int32_t i = 0; i < kJobs; ++i) job_args_[i] = {0, 0};
    csc_.reset();
    for (auto& s : scalers_) s.reset();
    for (auto& r : resamplers_) r.reset();
    rotate_.reset();
    framing_.reset();
    rotation_ = 0;
    frame_count_ = detect_count_ = 0;
    last_crop_w_ = last_crop_h_ = -1;
    rotation_used_ = work_w_ = work_h_ = work_w16_ = work_h16_ = 0;
    scaled_w_ = scaled_h_ = scaled_w16_ = scaled_h16_ = 0;
    min_face_ = 80;
    for (buffer* b : {&scaled_buf_, &rgb_buf_, &rotated_buf_}) b->data.reset(), b->capacity = 0;
    for (buffer& b : net_buf_) b.data.reset(), b.capacity = 0;
    scaled_pic_ = rgb_pic_ = rotated_pic_ = {};
    for (int32_t i = 0; i < kJobs; ++i) job_input_[i] = job_net_[i] = {};
    scales_.clear();
    pnet_.clear();
    rnet_.clear();
    onet_.clear();
    for (int32_t i = 0; i < kJobs; ++i) {
        pnet_blobs_[i].clear();
        rnet_blobs_[i].clear();
        onet_blobs_[i].clear();
        job_scales_[i].clear();
        job_cands_[i].clear();
        level_cands_[i].clear();
        job_out_[i].clear();
    }
    stage1_.clear();
    stage2_.clear();
    stage3_.clear();
    faces_.clear();
    result_ = {};
    all_faces_large_ = 0;
    next_track_id_ = 0;
    tracking_on_ = 1;
    trackers_advanced_ = 0;
    for (auto& t : trackers_) t.reset();
    tracked_.clear();
}

}  // namespace ns_vpp
