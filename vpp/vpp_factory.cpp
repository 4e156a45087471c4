/*
 * Turns an algorithm id into an algorithm object through one switch. The CPU flag word is fetched
 * first, the id is compared with each class's kTypeId, and the matching class's Create gets the
 * word and has its result passed straight back. Nothing is cached here, so keeping one object per
 * id is up to the caller.
 */
#include "codec/util/cpu_flags.h"
#include "vpp/bgx/background_extraction.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/blending.h"
#include "vpp/block_denoise.h"
#include "vpp/chroma_upsample.h"
#include "vpp/clahe.h"
#include "vpp/color_adaption.h"
#include "vpp/color_space_cvt.h"
#include "vpp/dcc.h"
#include "vpp/deinterlace_nearest.h"
#include "vpp/face/face_detect.h"
#include "vpp/face_beauty.h"
#include "vpp/frame_blur.h"
#include "vpp/gv_downsample.h"
#include "vpp/light_adaption.h"
#include "vpp/matting.h"
#include "vpp/rotate_mirror.h"
#include "vpp/sharpen.h"
#include "vpp/special_method.h"
#include "vpp/temporal_denoise.h"
#include "vpp/upsample_bilinear.h"
#include "vpp/upsample_scaler.h"
#include "vpp/vpp_algo_base.h"

namespace ns_vpp {

// The id is matched as a whole word, so the caller must strip bits 24-31 first: 0x0E00001A would
// end in the default case, while rvcVppAlgoId reduces it to 26.
rvcIVppAlgoBase* rvcCreateVppAlgorithm(int32_t id) {
    const uint32_t cpu = ns_util::rvc_cpu_flags();
    // The labels are the classes' own constants, so two classes with the same kTypeId stop the
    // build here instead of one hiding the other. A new algorithm needs its header included above
    // and a case here; the order of the cases has no effect.
    switch (id) {
        case rvcCColorSpaceCvt::kTypeId:
            return rvcCColorSpaceCvt::Create(cpu);
        case rvcCBilinear::kTypeId:
            return rvcCBilinear::Create(cpu);
        case rvcCUpsample::kTypeId:
            return rvcCUpsample::Create(cpu);
        case rvcCColorAdaption::kTypeId:
            return rvcCColorAdaption::Create(cpu);
        case rvcCUpSampleBilinear::kTypeId:
            return rvcCUpSampleBilinear::Create(cpu);
        case rvcCRotate::kTypeId:
            return rvcCRotate::Create(cpu);
        case rvcCMirror::kTypeId:
            return rvcCMirror::Create(cpu);
        case rvcCSharpen::kTypeId:
            return rvcCSharpen::Create(cpu);
        case rvcCMatting::kTypeId:
            return rvcCMatting::Create(cpu);
        case rvcCBlending::kTypeId:
            return rvcCBlending::Create(cpu);
        case rvcCDeinterlace::kTypeId:
            return rvcCDeinterlace::Create(cpu);
        case rvcCNearest::kTypeId:
            return rvcCNearest::Create(cpu);
        case rvcCCLAHE::kTypeId:
            return rvcCCLAHE::Create(cpu);
        case rvcCDCC::kTypeId:
            return rvcCDCC::Create(cpu);
        case rvcCSpecialMethod::kTypeId:
            return rvcCSpecialMethod::Create(cpu);
        case rvcCDenoise::kTypeId:
            return rvcCDenoise::Create(cpu);
        case rvcCFrameBlur::kTypeId:
            return rvcCFrameBlur::Create(cpu);
        case rvcCGvdownsample::kTypeId:
            return rvcCGvdownsample::Create(cpu);
        case rvcCTemporalDenoise::kTypeId:
            return rvcCTemporalDenoise::Create(cpu);
        case rvcCLightAdaption::kTypeId:
            return rvcCLightAdaption::Create(cpu);
        case rvcCFaceBeautification::kTypeId:
            return rvcCFaceBeautification::Create(cpu);
        case rvcCChromaUpsample::kTypeId:
            return rvcCChromaUpsample::Create(cpu);
        case rvcCFaceDetect::kTypeId:
            return rvcCFaceDetect::Create(cpu);
        case rvcCBackgroundExtraction::kTypeId:
            return rvcCBackgroundExtraction::Create(cpu);
        // Null is the only signal for an unserved id; no failure code is raised here, so the
        // caller has to test the pointer.
        default:
            // Ids 6, 8, 18, 19, 22, 29..32, 0, negative and above 33 have no
            // class (the interface reports them as kind -65).
            return nullptr;
    }
}

}  // namespace ns_vpp
