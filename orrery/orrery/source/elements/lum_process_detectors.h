// Detection through the media-AI module: faces (processor kind 2), the
// Tessel gallery (kind 8) and hand gestures (kind 9), each from its own
// sub-host. The bases of the media-AI face detector, the Tessel view
// splitter and the gesture recogniser.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/elements/lum_process.h"

namespace Orrery {

class CLumProcess_FD : public CLumProcess {
public:
    static constexpr uint32_t kProcessorKind = 2;
    static constexpr uint32_t kRotation = 0x40001;
    static constexpr uint32_t kResult = 0x40002;
    static constexpr uint32_t kModuleValue = 0x40003;
    static constexpr int32_t kStatusNoProcessor = 3;

    CLumProcess_FD() : CLumProcess({lumhost::face_detection, kProcessorKind, kRotation}) {}

    // Rotation, inputs, Process and the 4-byte result, stopping at the first
    // failing call. status: 0 success, 1 module code 8, 2 another failure,
    // 3 no processor; on a result of 13, detail gets 0x10004 when it reads.
    // A UYVY source writes status and detail only on failure.
    bool Detect(int32_t degrees, const LumImageBlock& source, int32_t* result, int32_t* status, int32_t* detail);
    // LUMGetParam(0x40003) through the module binding; false without it.
    static bool QueryModuleValue(int32_t* out);
};

class CLumProcess_TesselDetector : public CLumProcess {
public:
    static constexpr uint32_t kProcessorKind = 8;
    static constexpr uint32_t kResult = 0xE0002;
    static constexpr uint32_t kDetectionRate = 0xE0003;
    static constexpr uint32_t kResultSize = 4804;

    CLumProcess_TesselDetector() : CLumProcess({lumhost::tessel, kProcessorKind, 0}) {}
    ~CLumProcess_TesselDetector() override;

    // A copy of the detection model, used at the next creation.
    bool SetModelData(const void* data, uint32_t size);
    static uint32_t ResultSize() { return kResultSize; }
    bool GetDetectionRate(int32_t* out);
    // out: ResultSize() bytes. `region_size` is not sent (the source block
    // carries the region's size).
    bool Detect(const LumImageBlock& source, const int32_t region_size[2], uint8_t* out);
    void FreeModel() { model_.Free(); }

protected:
    const CLumResource* ResourceCopy() const override { return &model_; }

private:
    CLumResource model_;
};

class CLumProcess_GestureRecognition : public CLumProcess {
public:
    static constexpr uint32_t kProcessorKind = 9;
    static constexpr uint32_t kRotation = 0xF0001;
    static constexpr uint32_t kFaceList = 0xF0002;
    static constexpr uint32_t kGesture = 0xF0003;

    CLumProcess_GestureRecognition() : CLumProcess({lumhost::gesture, kProcessorKind, kRotation}) {}

    // face_list: null or 1004 bytes. Gestures 0, 1 and 2 are stored and
    // answer true; any other answer is a failure.
    bool Recognize(const uint8_t* face_list, int32_t degrees, const LumImageBlock& source,
                   const int32_t region_size[2], int32_t* gesture);
};

}  // namespace Orrery
