// The face detector (video-processing algorithm 23). Every frame passes
// through Process; full detection (a three-stage cascade of small networks
// over a picture pyramid, face_networks.h) runs only on some frames:
//
//   tracking on (default)  on frame 0, then every 3, 6, ... up to 30 frames
//                          while the faces' trackers (face_track.h, at most
//                          five) stay confident; in between every active
//                          tracker follows its face
//   tracking off           at most once per budget factor x 100, 200 or
//                          300 ms (by the processor class); in between the
//                          last detection's list is published again
//
// GetParam 1 copies the published list (rvcFaceDetectResult, largest box
// first). SetParam 0 sets the rotation (0..3; others are refused with
// kBadRotation and the old value stays), 2 hands a face list to the auto
// framing (auto_framing.h), 4 the budget factor, 5 tracking on or off;
// Control 3 asks the auto framing for a crop.
//
// No trained model ships with the program (face_model.h): the built-in
// stand-in finds no faces.
//
// Threads: one caller thread, one call at a time; the stages run as one job
// on the caller's thread.
#pragma once

#include "codec/util/aligned_memory.h"
#include "codec/util/err_help.h"
#include "codec/util/thread_pool.h"
#include "vpp/face/auto_framing.h"
#include "vpp/face/face_networks.h"
#include "vpp/face/face_track.h"
#include "vpp/face_list.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ns_vpp {

class rvcCColorSpaceCvt;
class rvcCBilinear;
class rvcCUpsample;
class rvcCRotate;

// What the processor class is judged from; ThisMachine() reads it.
struct rvcFdHost {
    bool brand_read = false;  // false: no brand string
    std::string brand;        // as the processor reports it
    int32_t cores = 1;        // physical cores
    int32_t processors = 1;   // logical processors
    float ghz = 0.5f;
};

// A face of a detection or of a tracker: box as fractions of the input crop.
struct rvcFdFace {
    float score;
    float x0, y0, x1, y1;
    int32_t frames;
    int32_t id;
};

// A candidate box of the cascade, in work-picture pixels (inclusive).
struct rvcFdCandidate {
    float score;
    int32_t x0, y0, x1, y1;
    int32_t area;
    int32_t valid;
    float dx0, dy0, dx1, dy1;
};

class rvcCFaceDetect : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 23;
    enum : int32_t {
        kParamRotation = 0,
        kParamFaceList = 1,
        kParamFramingFaces = 2,
        kParamBudget = 4,
        kParamTracking = 5,
        kOpFraming = 3,
    };
    static constexpr rvcResult kBadFormat = static_cast<rvcResult>(0xFD71FFFFu);
    static constexpr rvcResult kBadPicture = static_cast<rvcResult>(0xFD7DFFBDu);
    static constexpr rvcResult kNullValue = static_cast<rvcResult>(0xFEE1FFBFu);
    static constexpr rvcResult kNullOut = static_cast<rvcResult>(0xFEA0FFBFu);
    static constexpr rvcResult kBadRotation = static_cast<rvcResult>(0xFEE0FFBBu);
    static constexpr rvcResult kNoPyramid = static_cast<rvcResult>(0xFB0AFFBDu);
    static constexpr rvcResult kBlobAlloc = static_cast<rvcResult>(0xF966FFEFu);
    static constexpr rvcResult kBufferAlloc = static_cast<rvcResult>(0xF913FFEFu);
    static constexpr int32_t kMaxTrackers = 5;

    static rvcCFaceDetect* Create(uint32_t cpu_word);
    static rvcFdHost ThisMachine();
    // The processor class 1 (strong) .. 4 (weak).
    static int32_t CpuClass(const rvcFdHost& host);

    // `host` null: the machine is read when the class is first needed.
    explicit rvcCFaceDetect(uint32_t cpu_word, const rvcFdHost* host = nullptr);
    ~rvcCFaceDetect() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;
    rvcResult GetParam(int32_t param, void* out) override;
    rvcResult Control(int32_t op, void* a, void* b) override;
    // The stage jobs: argument = {kind 0..2, job index}.
    rvcResult Run(void* argument) override;

    // For tests.
    int32_t work_width() const { return m_iWorkW; }
    int32_t work_height() const { return m_iWorkH; }
    int32_t min_face() const { return m_iMinFace; }
    const std::vector<float>& scales() const { return m_scales; }
    const std::vector<rvcFaceBlob>& level_blobs(int32_t level) const { return m_aPnetBlobs[level]; }
    int32_t cpu_class() const { return m_iCpuClass; }
    int32_t max_stage1() const { return m_nMaxStage1; }
    int32_t max_stage2() const { return m_nMaxStage2; }
    int32_t frame_interval() const { return m_nFrameInterval; }
    uint64_t frame_count() const { return m_uFrameCount; }
    uint64_t detect_count() const { return m_uDetectCount; }
    const std::vector<rvcFdCandidate>& stage1() const { return m_stage1; }
    const std::vector<rvcFdCandidate>& stage2() const { return m_stage2; }
    const std::vector<rvcFdCandidate>& stage3() const { return m_stage3; }
    const std::vector<rvcFdFace>& faces() const { return m_faces; }
    rvcCTrack* tracker(int32_t slot) const { return m_apTrackers[slot].get(); }
    // The 24 x 24 (stage 2) input of job 0's last candidate, as bytes.
    const rvcVppPicDesc& job_net_picture(int32_t job) const { return m_aJobNetPic[job]; }
    // The multi-job switch, which no operation of the product turns on; it
    // takes effect when the geometry is next built. Tests only.
    void SetThreadedForTest(int32_t on) { m_bThreaded = on; }
    ns_util::rvcCThreadMgrWrapper& thread_holder() { return m_threadMgr; }
    int32_t job_count() const { return m_iJobCount; }
    // Caps and the kernel table as a test sets them.
    void set_caps(int32_t stage1, int32_t stage2) { m_nMaxStage1 = stage1, m_nMaxStage2 = stage2; }
    void PublishForTest(std::vector<rvcFdFace> list) { Publish(list); }
    const kernels::face::table& kernel_table() const { return m_apfnKernels; }

    // Pieces of the cascade, public for their tests.
    static void ChooseWorkSize(int32_t a, int32_t b, int32_t& w, int32_t& h, int32_t& min_face);
    static void NonMaxSuppress(std::vector<rvcFdCandidate>& list, float threshold, bool union_mode);
    static void ApplyRegression(std::vector<rvcFdCandidate>& list);
    static void MakeSquare(std::vector<rvcFdCandidate>& list);

private:
    struct job_arg {
        int32_t kind;
        int32_t index;
    };
    static constexpr int32_t kJobs = 8;

    // Scheduling (face_detect.cpp).
    rvcResult BeginFrame(const rvcVppPicDesc& in, int64_t now, bool& skip);
    rvcResult FinishFrame(const rvcVppPicDesc& in);
    void ClassifyCpu();
    void Publish(std::vector<rvcFdFace>& list);
    void Reset();
    rvcResult EnsureFraming(rvcResult code);
    void RefreshAllFacesLarge();

    // The cascade (face_cascade.cpp).
    rvcResult SetupGeometry(int32_t a, int32_t b);
    void SplitJobs();
    rvcResult BuildBlobs();
    rvcResult EnsureBuffers(int32_t a, int32_t b);
    rvcResult PreparePicture(const rvcVppPicDesc& in);
    rvcResult ScaleInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared);
    rvcResult ConvertInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared);
    rvcResult RotateInput(const rvcVppPicDesc& in, rvcVppPicDesc& prepared);
    // A caller's RGB crop copied into the RGB buffer, first pixel at its start.
    rvcResult CopyCropToRgb(const rvcVppPicDesc& in, rvcVppPicDesc& copied);
    rvcResult RunJobs(bool pooled, const std::vector<int32_t>* work);
    int32_t DealCandidates(const std::vector<rvcFdCandidate>& list);
    rvcResult RunStage1();
    rvcResult RunStage2();
    rvcResult RunStage3();
    rvcResult RunLevel(int32_t job, int32_t level);
    rvcResult CropCandidate(const rvcFdCandidate& c, int32_t job, int32_t n, std::vector<rvcFaceBlob>& blobs);
    rvcResult Resize(int32_t job, const rvcVppPicDesc& src, bool shrink, rvcResult no_scaler, rvcResult no_resampler);
    void ValidateBoxes(std::vector<rvcFdCandidate>& list);
    void NormaliseFaces();
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Jobs and threads.
    int32_t m_iJobCount = 1;
    int32_t m_bThreaded = 0;
    ns_util::rvcCThreadMgrWrapper m_threadMgr;
    job_arg m_aJobArgs[kJobs] = {};
    ns_util::rvcCErrHelp* m_pErrHelp = nullptr;

    // Pacing.
    int64_t m_iLastDetectUs = 0;
    uint64_t m_uLastDetectFrame = 0;
    int32_t m_iCpuClass = -1;
    int32_t m_nMaxStage1 = 16, m_nMaxStage2 = 8;
    int32_t m_iBaseIntervalUs = 300000, m_iIntervalUs = 0;
    int32_t m_nFrameInterval = 0;
    int32_t m_iBudgetFactor = 1;
    uint32_t m_uCpuFlags;
    bool m_bHostGiven = false;
    rvcFdHost m_host;

    // Sub-objects.
    std::unique_ptr<rvcCColorSpaceCvt> m_pCsc;
    std::unique_ptr<rvcCBilinear> m_apScalers[kJobs];
    std::unique_ptr<rvcCUpsample> m_apResamplers[kJobs];
    std::unique_ptr<rvcCRotate> m_pRotate;
    int32_t m_iRotation = 0;
    std::unique_ptr<rvcCAutoFraming> m_pFraming;

    // Counters and geometry.
    uint64_t m_uFrameCount = 0, m_uDetectCount = 0;
    int32_t m_iLastCropW = -1, m_iLastCropH = -1;
    int32_t m_iRotationUsed = 0;
    int32_t m_iWorkW = 0, m_iWorkH = 0, m_iWorkW16 = 0, m_iWorkH16 = 0;
    int32_t m_iScaledW = 0, m_iScaledH = 0, m_iScaledW16 = 0, m_iScaledH16 = 0;
    int32_t m_iMinFace = 80;

    // Pictures and their owned buffers.
    struct buffer {
        std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> data;
        int64_t capacity = 0;
        bool Grow(int64_t bytes);
    };
    buffer m_scaledBuf, m_rgbBuf, m_rotatedBuf, m_aNetBufs[kJobs];
    rvcVppPicDesc m_scaledPic{}, m_rgbPic{}, m_rotatedPic{};
    rvcVppPicDesc m_aJobInput[kJobs] = {};
    rvcVppPicDesc m_aJobNetPic[kJobs] = {};
    int32_t m_bAllFacesLarge = 0;

    // Detector state.
    std::vector<float> m_scales;
    std::vector<rvcFaceLayer> m_pnet, m_rnet, m_onet;
    std::vector<rvcFaceBlob> m_aPnetBlobs[kJobs], m_aRnetBlobs[kJobs], m_aOnetBlobs[kJobs];
    std::vector<int32_t> m_aJobScales[kJobs], m_aJobCands[kJobs];
    std::vector<rvcFdCandidate> m_aLevelCands[kJobs], m_aJobOut[kJobs];
    std::vector<rvcFdCandidate> m_stage1, m_stage2, m_stage3;
    std::vector<rvcFdFace> m_faces;
    const rvcFaceModel* m_pModel;

    rvcFaceDetectResult m_result{};

    // Tracking.
    int32_t m_iNextTrackId = 0;
    int32_t m_bTrackingOn = 1;
    int32_t m_bTrackersAdvanced = 0;
    float m_afSingleFaceScores[5] = {};
    std::unique_ptr<rvcCTrack> m_apTrackers[kMaxTrackers];
    std::vector<rvcFdFace> m_tracked;

    // The kernel table, chosen from the CPU word at construction.
    kernels::face::table m_apfnKernels;
};

}  // namespace ns_vpp
