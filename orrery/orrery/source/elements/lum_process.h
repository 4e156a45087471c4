// The common part of the media-AI sub-host classes: one processor of the
// outside module per object, created on the first operation from the
// runtime's shared sub-host of the class's slot (a failed creation is not
// retried until Reset), and the image blocks that describe caller-owned
// planes. The classes own no picture memory.
//
// Threads: no lock; an object is called from one thread at a time (its
// element's thread).
#pragma once

#include <cstdint>
#include <memory>

#include "orrery/orrery/source/core/lum_processor_module.h"
#include "orrery/orrery/source/core/module_wrappers.h"

namespace Orrery {

// Runtime sub-host index of each user (AcquireLumSubHost(index)).
namespace lumhost {
inline constexpr int filter = 1;
inline constexpr int background = 2;
inline constexpr int avatar = 3;
inline constexpr int tessel = 4;
inline constexpr int face_detection = 5;
inline constexpr int gesture = 6;
inline constexpr int ndi = 7;
}  // namespace lumhost

// The module's rotation codes: 1, 2, 3, 4 for 0, 90, 180 and 270 degrees;
// any other angle is 1.
int32_t LumRotationCode(int32_t degrees);

// Source pictures (kind 1). Width and height are those of the region whose
// planes the caller names; a negative stride describes a bottom-up picture.
LumImageBlock LumPicture_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t y_stride,
                              int32_t chroma_stride, int32_t width, int32_t height);
// Y plane, then the interleaved chroma plane twice; one stride thrice.
LumImageBlock LumPicture_NV12(const uint8_t* y, const uint8_t* uv, int32_t stride, int32_t width, int32_t height);
LumImageBlock LumPicture_NV21(const uint8_t* y, const uint8_t* vu, int32_t stride, int32_t width, int32_t height);
// One plane and one stride, thrice.
LumImageBlock LumPicture_YUY2(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
LumImageBlock LumPicture_UYVY(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
LumImageBlock LumPicture_RGB24(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
LumImageBlock LumPicture_BGR24(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
LumImageBlock LumPicture_RGBA(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
LumImageBlock LumPicture_BGRA(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
// The single 8-bit plane of a mask (format 15).
LumImageBlock LumPicture_Mask(const uint8_t* p, int32_t stride, int32_t width, int32_t height);

struct RegionPlanes;
// The block of a region's planes (region_planes.h) of w × h; false for a
// format without a module format.
bool LumPictureOfRegion(const RegionPlanes& planes, int32_t w, int32_t h, LumImageBlock* out);

// An output picture: always I420, in the caller's planes.
struct LumOutput {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int32_t y_stride = 0;
    int32_t chroma_stride = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// A caller's copy of a resource block (background model, detection model).
class CLumResource {
public:
    // Replaces the copy; false (and no copy held) when allocation fails.
    bool Assign(const void* data, uint32_t size);
    void Free();
    const uint8_t* Data() const { return data_.get(); }
    uint32_t Size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    uint32_t size_ = 0;
};

class CLumProcess {
public:
    // The class's row: runtime sub-host index, processor kind, rotation
    // parameter (0: none).
    struct Row {
        int sub_host;
        uint32_t kind;
        uint32_t rotation_param;
    };

    explicit CLumProcess(const Row& row) : row_(row) {}
    virtual ~CLumProcess();
    CLumProcess(const CLumProcess&) = delete;
    CLumProcess& operator=(const CLumProcess&) = delete;

    // True when the processor exists; one creation is tried until Reset.
    bool EnsureProcessor();
    // Gives the processor and the sub-host back; no second creation is tried.
    void ReleaseProcessor();
    // ReleaseProcessor, and the next operation tries again.
    void Reset();
    bool CreationAttempted() const { return attempted_; }
    bool HasProcessor() const { return processor_ != nullptr; }
    bool SetRotation(int32_t degrees);

protected:
    // What Init is given (null by default) and what 0x10008 carries (none).
    virtual const LumProcessorConfig* InitConfig() const { return nullptr; }
    virtual const CLumResource* ResourceCopy() const { return nullptr; }

    ILumProcessor* Processor() const { return processor_; }
    bool Set(uint32_t id, const void* data, uint32_t size) const;
    bool Get(uint32_t id, void* data, uint32_t size) const;
    // SetInputs with the picture alone, then Process(0).
    bool RunPicture(const LumImageBlock& picture) const;
    // Reads the output picture (0x10002) into the caller's planes.
    bool ReadOutput(const LumOutput& out) const;

private:
    Row row_;
    bool attempted_ = false;
    ILumProcessor* processor_ = nullptr;
    CLumSubHostHolder* holder_ = nullptr;
};

}  // namespace Orrery
