// The face tracker: follows one face between two detections with a
// correlation filter on 18 gradient-orientation channels of an 80 x 80
// search patch (20 x 20 cells of 4 x 4 pixels; face_track_kernels.h), backed
// by a colour-histogram model of the face and its surroundings that takes
// part only when the filter's answer is weak. Filter and colour model are
// learnt at a start and kept while tracking. The tracker switches itself
// off when its confidence falls below 0.3, when the face leaves the picture
// or after its 102nd step.
//
//   SetParam 0 int32 active flag, 1 rvcFaceBox (the next start's box and
//   id), 0x70002 the error reporter.
//   GetParam 2 int32 active, 3 rvcFaceBox, 4 float confidence, 5 four floats
//   (the search region), 6 int32 steps.
//   Control 7 (picture): start on the box; 8 (picture, rvcFaceBox** or
//   null): one step.
//
// Boxes are fractions of the picture's crop, measured from the crop's
// top-left corner.
//
// Threads: owned by the face detector; its caller's thread.
#pragma once

#include "codec/util/aligned_memory.h"
#include "codec/util/err_help.h"
#include "codec/util/thread_pool.h"
#include "vpp/face/face_track_kernels.h"
#include "vpp/face_list.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCColorSpaceCvt;
class rvcCBilinear;
class rvcCUpsample;

// The overlap measure of two boxes the detector applies to tracker and
// detection boxes; -1 when they do not overlap in an axis.
float rvcTrackBoxOverlap(float ax0, float ax1, float ay0, float ay1, float bx0, float bx1, float by0, float by1);

// Finds the largest value of an n x n grid (first one wins, at least 0) and
// its offset from the grid's centre, refined by a parabola through the
// neighbours.
void rvcTrackFindPeak(const float* grid, int32_t n, float& col_offset, float& row_offset, float& peak);

class rvcCTrack : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    enum : int32_t {
        kParamActive = 0, kParamBox = 1, kParamRegion = 5, kParamConfidence = 4, kParamSteps = 6,
        kParamBoxOut = 3, kParamActiveOut = 2,
        kOpStart = 7, kOpStep = 8,
    };
    static constexpr rvcResult kNullValue = static_cast<rvcResult>(0xFF56FFBFu);
    static constexpr rvcResult kNullOut = static_cast<rvcResult>(0xFF3CFFBFu);
    static constexpr rvcResult kNotActive = static_cast<rvcResult>(0xFF6FFFF5u);
    static constexpr rvcResult kNoSubObject = static_cast<rvcResult>(0xFD4AFFEEu);
    static constexpr rvcResult kEmptyRegion = static_cast<rvcResult>(0xFD3DFFBDu);
    static constexpr rvcResult kWholeAlloc = static_cast<rvcResult>(0xFCFDFFEFu);

    static rvcCTrack* Create(uint32_t cpu_word);
    explicit rvcCTrack(uint32_t cpu_word);
    ~rvcCTrack() override;

    rvcResult Process(const rvcVppPicDesc*, const rvcVppPicDesc*) override { return 0; }
    rvcResult SetParam(int32_t param, void* value) override;
    rvcResult GetParam(int32_t param, void* out) override;
    rvcResult Control(int32_t op, void* picture, void* box_out) override;
    rvcResult Run(void*) override { return 0; }

    bool active() const { return m_bActive != 0; }
    float confidence() const { return m_fConfidence; }
    const rvcFaceBox& box() const { return m_box; }
    // For tests: the colour model's pieces on the current RGB patch.
    const float* colour_response() const { return m_pColourResponse.get(); }
    const float* likelihood() const { return m_pLikelihood.get(); }
    const float* merged_response() const { return m_pMergedResponse.get(); }
    const float* filter_response() const { return m_pCfResponse.get(); }
    uint8_t* rgb_patch() { return m_rgbPatch.plane[0]; }
    void BuildHistograms();
    void ColourResponse();
    void MergeResponses(const float* filter, float pr, float pc);
    rvcResult AllocBuffers();
    // Frees every work buffer and table; the next start allocates again.
    void FreeBuffers();
    bool buffers_ready() const { return m_bBuffersReady != 0; }
    const kernels::track::table& kernel_table() const { return m_pfnKernel; }

private:
    using fbuf = std::unique_ptr<float, ns_util::rvcAlignedDeleter>;
    using u16buf = std::unique_ptr<uint16_t, ns_util::rvcAlignedDeleter>;
    using bbuf = std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter>;

    void StartWindow(const rvcVppPicDesc& pic);
    rvcResult ExtractPatch(const rvcVppPicDesc& pic);
    rvcResult MakeRgbPatch();
    rvcResult Start(const rvcVppPicDesc& pic);
    rvcResult Step(const rvcVppPicDesc& pic);
    void Features();
    void Forward(const float* grid, float* spectrum);
    void MakeGaussian(float* grid, int32_t n, float divisor, float factor, bool with_spectrum, float* spectrum);
    void FilterResponse();

    ns_util::rvcCErrHelp* m_pErrHelp = nullptr;
    int32_t m_bBuffersReady = 0;
    int32_t m_bActive = 0;
    rvcFaceBox m_box{};
    float m_window[4] = {};
    float m_fConfidence = 0;
    int32_t m_nSteps = 0;
    float m_fPatchScale = 0;
    uint32_t m_uCpuFlags;
    rvcVppPicDesc m_scaledPatch{}, m_fullI420{}, m_rgbPatch{}, m_i420Patch{};
    bbuf m_scaledBlock, m_fullBlock, m_rgbBlock, m_i420Block;
    int64_t m_iFullBytes = 0;
    std::unique_ptr<rvcCColorSpaceCvt> m_pCsc;
    std::unique_ptr<rvcCBilinear> m_pBilinear;
    std::unique_ptr<rvcCUpsample> m_pUpsample;
    fbuf m_pAcosTable, m_pCellWeights, m_pHannWindow, m_pLabels, m_pLabelSpectrum, m_pFeatures, m_pModelSpectra,
        m_pScratchSpectrum, m_pFilter, m_pResponseSpectrum, m_pCfResponse;
    u16buf m_pBgHistogram, m_pFgHistogram;
    fbuf m_pLikelihood, m_pColourResponse, m_pGauss88, m_pMergedResponse;
    // The kernel table, chosen from the CPU word at construction.
    kernels::track::table m_pfnKernel;
};

}  // namespace ns_vpp
