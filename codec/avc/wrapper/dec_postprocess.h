// The decoder's post-processing stage: turns a decoded picture into the
// picture handed to the caller through a short chain chosen from a tool
// block — the codec's post-decode deblocking (0x80008) and de-ringing
// (0x80009), contrast enhancement (9) and sharpening (10) of the
// video-processing library, and a final colour conversion (1) or chroma
// upsampling (12). Intermediate pictures are I420 of the even-rounded size and
// are kept between calls while the size stays.
//
// Threads: owned by one decoder wrapper, used from the decoding thread.
#pragma once

#include "codec/avc/wrapper/decode_config.h"
#include "codec/util/vpp_algo_base.h"
#include "codec/util/buffer_pool.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "vpp/vpp_interface.h"

#include <cstdint>
#include <memory>

namespace ns_codec {

// Algorithm ids of the stages.
namespace stage {
inline constexpr int32_t kDeblock = 0x80008, kDering = 0x80009, kClahe = 9, kSharpen = 10, kConvert = 1,
                         kUpsample = 12;
}

// A codec post filter as the stage drives it: one of the codec's picture
// algorithms.
using rvcIPostFilter = rvcIVppAlgoBase;

// Makes the codec filter for a stage id (0x80008 or 0x80009) with the CPU
// word; null when it cannot be made. The default maker is replaceable for
// tests.
using rvcPostFilterMaker = rvcIPostFilter* (*)(int32_t id, uint32_t cpu_word);
rvcIPostFilter* rvcMakePostFilter(int32_t id, uint32_t cpu_word);

// Per-picture facts the wrapper hands over with a software picture.
struct rvcPostPictureFacts {
    uint8_t picture_class = 0;
    uint8_t mean_qp = 0;
    const uint8_t* map_a = nullptr;
    const uint8_t* map_b = nullptr;
};

class rvcCDecPostprocess {
public:
    static constexpr int32_t kMaxStages = 8;

    // Null (and *result 0xFFC3FFBC) without a video-processing interface.
    static rvcCDecPostprocess* Create(ns_util::rvcResult* result, ns_vpp::rvcIVpp* vpp,
                                      ns_util::rvcCAllocator* allocator, uint32_t cpu_word);
    ~rvcCDecPostprocess();
    rvcCDecPostprocess(const rvcCDecPostprocess&) = delete;
    rvcCDecPostprocess& operator=(const rvcCDecPostprocess&) = delete;

    void SetTools(const rvcPostToolBlock* tools) { tools_ = tools; }
    void SetFacts(const rvcPostPictureFacts* facts) { facts_ = facts; }
    void SetDeringParams(const void* params) { dering_params_ = params; }
    void SetFilterMaker(rvcPostFilterMaker maker) { maker_ = maker; }

    // Runs the chain from `input` into `output` (its format chosen by the
    // caller; planes allocated here). On failure the output buffer is freed.
    ns_util::rvcResult Process(ns_util::rvcVppPicDesc* output, const ns_util::rvcVppPicDesc* input);
    // Allocates the output picture for a picture of width x height.
    ns_util::rvcResult AllocOutput(ns_util::rvcVppPicDesc* output, int32_t width, int32_t height);
    // The stages of the last Process.
    int32_t GetStages(int32_t ids[kMaxStages]) const;

private:
    struct Stage {
        ns_util::rvcVppPicDesc in;
        ns_util::rvcVppPicDesc out;
        int32_t id = 0;
    };
    rvcCDecPostprocess(ns_vpp::rvcIVpp* vpp, ns_util::rvcCAllocator* allocator, uint32_t cpu_word);
    ns_util::rvcResult BuildStages(ns_util::rvcVppPicDesc* output, const ns_util::rvcVppPicDesc* input);
    ns_util::rvcResult RunStages(ns_util::rvcVppPicDesc* output, const ns_util::rvcVppPicDesc* input);
    ns_util::rvcResult RunOne(Stage& s, bool last);
    ns_util::rvcResult Fallback(ns_util::rvcVppPicDesc* output, const ns_util::rvcVppPicDesc* input);
    rvcIPostFilter* Filter(int32_t id);
    int32_t FinalId() const;
    void FreeOutput(ns_util::rvcVppPicDesc* output);

    ns_util::rvcCAllocator* allocator_;
    const rvcPostToolBlock* tools_ = nullptr;
    const rvcPostPictureFacts* facts_ = nullptr;
    const void* dering_params_ = nullptr;
    ns_vpp::rvcIVpp* vpp_;
    uint32_t cpu_word_;
    rvcPostFilterMaker maker_ = rvcMakePostFilter;
    std::unique_ptr<rvcIPostFilter> dering_;
    std::unique_ptr<rvcIPostFilter> deblock_;
    Stage stages_[kMaxStages];
    ns_util::rvcVppPicDesc buffers_[kMaxStages];
    int32_t stage_count_ = 0;
};

}  // namespace ns_codec
