// The software encoder core of one layer as its users see it: the encode
// session creates a core per layer (rvcCreateEncoderCore, enc_core_factory.h),
// opens it, configures it, fills source pictures into it and has it code one
// picture at a time. Every operation returns a result code (0 success).
//
// Life of a core: Open, the set-up controls, Configure (again whenever the
// layer changes size or structure), then per picture SetPictureConfig,
// AcquireSourcePicture, filling, EncodePicture and the controls that read the
// picture's results; Close (or destruction) ends it. One caller thread drives
// a core; operations must not overlap.
#pragma once

#include <cstdint>

#include "codec/util/result.h"

namespace ns_avc {
struct rvcEncStreamConfig;
class rvcEncPicture;
struct rvcEncPictureInput;
struct rvcEncPictureResult;
class rvcIMbDecision;
class rvcCBsWriter;
class rvcCNalHdrWriter;
class rvcCSpsNal;
}  // namespace ns_avc

namespace ns_base {

class rvcIEncoderCore {
public:
    virtual ~rvcIEncoderCore() = default;

    // Applies a (new) layer configuration with its slice count.
    virtual ns_util::rvcResult Configure(const ns_avc::rvcEncStreamConfig& cfg, int32_t sliceCount) = 0;
    // Frees the per-configuration buffers; the core needs Configure again before it codes.
    virtual ns_util::rvcResult ReleaseBuffers() = 0;
    // The configuration of the next pictures: its deblocking settings (the
    // disable flag and the two offsets) take effect from the next picture.
    virtual ns_util::rvcResult SetPictureConfig(const ns_avc::rvcEncStreamConfig* cfg) = 0;
    // The source picture for the caller to fill; fails while it is handed out.
    virtual ns_util::rvcResult AcquireSourcePicture(ns_avc::rvcEncPicture** picture) = 0;
    // Hand the acquired source picture back without coding it (flag non-zero).
    virtual ns_util::rvcResult ReleaseSourcePicture(int32_t flag) = 0;
    virtual ns_util::rvcResult DiscardSourcePicture(int32_t flag) = 0;
    // byId 0: the last coded picture's source; otherwise the long-term
    // reference's with the 16-bit picture id `id` (negative fails).
    virtual ns_util::rvcResult GetSourcePicture(const ns_avc::rvcEncPicture** picture, int32_t byId,
                                                int32_t id) const = 0;
    // A SEI NAL unit's header (nal_ref_idc 0, type 6) through `header`.
    virtual ns_util::rvcResult WriteSeiHeader(ns_avc::rvcCBsWriter* writer, ns_avc::rvcCNalHdrWriter* header) = 0;
    // A caller-built SPS as a NAL unit; a VUI it carries is replaced by the
    // configuration's aspect-ratio and video-signal choices.
    virtual ns_util::rvcResult WriteSps(ns_avc::rvcCBsWriter* writer, ns_avc::rvcCNalHdrWriter* header,
                                        const ns_avc::rvcCSpsNal* sps) = 0;
    // Codes the acquired source picture.
    virtual ns_util::rvcResult EncodePicture(const ns_avc::rvcEncPictureInput& input, ns_avc::rvcIMbDecision* decision,
                                             ns_avc::rvcCBsWriter* writer, ns_avc::rvcEncPictureResult* result) = 0;
    // Sets or reads a parameter by id (ns_avc::enc_control).
    virtual ns_util::rvcResult Control(uint32_t id, const void* in, void* out) = 0;
    // Creates the objects the core owns (after a Close).
    virtual ns_util::rvcResult Open() = 0;
    // Deletes them, with every per-configuration buffer.
    virtual ns_util::rvcResult Close() = 0;
};

}  // namespace ns_base
