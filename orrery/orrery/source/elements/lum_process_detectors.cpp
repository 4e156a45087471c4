/*
 * Runs three kinds of detection through the media-AI module, each on a processor of its own:
 * faces, the Tessel gallery and gestures. A call makes sure the processor exists, sends its
 * parameters and picture, then reads a result parameter; no output picture is fetched. Face
 * detection makes the processor calls directly because it has to report the failing code, while
 * the other two use the base class helpers and answer only true or false.
 */
#include "orrery/orrery/source/elements/lum_process_detectors.h"

#include <cstring>

#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

bool CLumProcess_FD::Detect(int32_t degrees, const LumImageBlock& source, int32_t* result, int32_t* status,
                            int32_t* detail) {
    if (!EnsureProcessor()) {
        *status = kStatusNoProcessor;
        return false;
    }
    ILumProcessor* processor = Processor();
    const int32_t rotation = LumRotationCode(degrees);
    LumInputItem item;
    item.kind = lumitem::image;
    item.data = &source;
    item.size = sizeof(source);
    // From here code keeps the first failure, since each later call runs only if the one before it
    // succeeded.
    int32_t code = processor->SetParam(kRotation, &rotation, sizeof(rotation));
    if (LumSucceeded(code)) code = processor->SetInputs(&item, 1);
    if (LumSucceeded(code)) code = processor->Process(0);
    if (LumSucceeded(code)) code = processor->GetParam(kResult, result, sizeof(*result));
    // Any success code is folded to 0, so the tests below need to compare with 0 alone.
    if (LumSucceeded(code)) code = 0;
    const bool uyvy = source.format == lumimg::uyvy;
    if (code != 0 || !uyvy) {
        CVideoProcess::MapResultCode(code, status);
        if (code == 13) {
            int32_t value = 0;
            if (LumSucceeded(processor->GetParam(lumparam::failure_detail, &value, sizeof(value)))) *detail = value;
        }
    }
    return code == 0;
}

bool CLumProcess_FD::QueryModuleValue(int32_t* out) {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    CLumWrapper* binding = runtime.AcquireLumWrapper();
    if (binding == nullptr) return false;
    // The value is asked of the module binding, not of a processor, so no detector object has to
    // exist.
    binding->LUMGetParam(kModuleValue, out, sizeof(*out));
    runtime.ReleaseLumWrapper(binding);
    return true;
}

CLumProcess_TesselDetector::~CLumProcess_TesselDetector() {
    ReleaseProcessor();
    model_.Free();
}

bool CLumProcess_TesselDetector::SetModelData(const void* data, uint32_t size) {
    // No data counts as success and keeps a model stored earlier; FreeModel is the way to drop it.
    if (data == nullptr || size == 0) return true;
    return model_.Assign(data, size);
}

bool CLumProcess_TesselDetector::GetDetectionRate(int32_t* out) {
    return EnsureProcessor() && Get(kDetectionRate, out, sizeof(*out));
}

bool CLumProcess_TesselDetector::Detect(const LumImageBlock& source, const int32_t /*region_size*/[2], uint8_t* out) {
    if (!EnsureProcessor() || !RunPicture(source)) return false;
    // Reading into a local first means out is untouched when Get fails.
    uint8_t local[kResultSize];
    if (!Get(kResult, local, sizeof(local))) return false;
    std::memcpy(out, local, sizeof(local));
    return true;
}

bool CLumProcess_GestureRecognition::Recognize(const uint8_t* face_list, int32_t degrees, const LumImageBlock& source,
                                               const int32_t /*region_size*/[2], int32_t* gesture) {
    if (!EnsureProcessor() || !SetRotation(degrees)) return false;
    const bool with_faces = face_list != nullptr;
    // A null list is still sent, with size 0, instead of being skipped.
    if (!Set(kFaceList, face_list, with_faces ? 1004u : 0u) || !RunPicture(source)) return false;
    uint8_t answer = 0;
    // The answer is a single byte. A value of 3 or more returns false and leaves *gesture as it
    // was.
    if (!Get(kGesture, &answer, sizeof(answer)) || answer > 2) return false;
    *gesture = answer;
    return true;
}

}  // namespace Orrery
