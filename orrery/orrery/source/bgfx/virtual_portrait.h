// The virtual portraits: the person of a camera frame replaced by a portrait
// rendered from the faces the face detector found (the frame's face block),
// delivered as a cut-out of pixel format 13 (I420 and a full-size alpha
// plane) for the background stages behind them.
//
// CVideoVirtualPortrait renders through the image-processing library's
// portrait algorithm (36), which this program's library lacks: its creation
// fails with 0x80000001 until one is supplied. CVideoVirtualPortrait_LUM
// renders through the media-AI module's 3-D avatar and loads its model at
// the first frame (again at each frame until a load succeeds).
//
// Frames shorter than they claim are refused; a face block under 1004 bytes
// or a portrait configuration under 501 bytes drops the frame (0x80000001)
// instead of being read past its end.
//
// Threads: no lock besides the output pin's; a frame is converted, rendered
// and delivered on the thread that delivers it, one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/elements/convert_to_i420.h"
#include "orrery/orrery/source/elements/lum_process_avatar.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

// The portraits' creation record: the model (for the media-AI variant a
// NUL-terminated path) and a value handed with it.
struct PortraitSetting {
    const void* model = nullptr;
    int32_t value = 0;
};

namespace key {
// IMemoryBuffer, optional: the portrait algorithm's configuration (at least
// 501 bytes; the 501st is its switch).
inline constexpr IID portrait_configuration{
    0x4618F33C, 0xCD5C, 0x4BF1, {0x97, 0x48, 0x0B, 0xCF, 0x36, 0xF7, 0x1A, 0xEA}};
}  // namespace key

inline constexpr uint32_t kPortraitConfigurationBytes = 501;

// IKplUnknown of a new portrait (the video pins). 0x80000003 for a null
// setting or out, 0x80000002 without memory, 0x80000001 when the portrait
// algorithm refuses the model.
ErrorCode CreateVideoVirtualPortrait(const PortraitSetting* setting, IKplUnknown** out);
// The media-AI variant; the model path is copied and loaded at the first
// frame. 0x80000003 for a null setting or out, 0x80000002 without memory.
ErrorCode CreateVideoVirtualPortrait_LUM(const PortraitSetting* setting, IKplUnknown** out);

// The frame path both variants share; the renderer is the subclass's.
class CVideoVirtualPortraitBase : public CBackgroundVideoElement {
public:
    // 0x80000003 for a frame that is not a valid frame in memory, 0x80000001
    // when no portrait could be made (nothing delivered), else 0.
    ErrorCode Receive(IContainer* frame) override;

protected:
    CVideoVirtualPortraitBase(const char* converter_tag, const char* allocator_tag);
    ~CVideoVirtualPortraitBase() override;

    // Made ready for rendering (the media-AI variant loads its model).
    virtual bool Prepare() { return true; }
    struct Job {
        const uint8_t* faces = nullptr;          // 1004 bytes
        const uint8_t* configuration = nullptr;  // null or 501 bytes and more
        int32_t degrees = 0;
        const uint8_t* src[3] = {nullptr, nullptr, nullptr};  // Y, U, V
        int32_t src_stride[2] = {0, 0};
        int32_t src_size[2] = {0, 0};  // the valid rectangle's w x h
        uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};  // Y, U, V, alpha
        int32_t dst_stride[2] = {0, 0};
        int32_t dst_size[2] = {0, 0};  // w2 x h2
    };
    virtual bool Render(const Job& job) = 0;
    // The renderer's resources go with the element.
    virtual void ReleaseRenderer() {}

private:
    com_ptr<IContainer> MakePortrait(IContainer* frame);

    CConvert2I420 converter_;
    const char* allocator_tag_;
    com_ptr<IMemoryBufferAllocator> allocator_;  // made on the first frame
};

class CVideoVirtualPortrait final : public CVideoVirtualPortraitBase, private CVideoProcess {
public:
    CVideoVirtualPortrait();
    ~CVideoVirtualPortrait() override;
    bool Init(const PortraitSetting& setting);

private:
    bool Render(const Job& job) override;
};

class CVideoVirtualPortrait_LUM final : public CVideoVirtualPortraitBase, private CLumProcess_ThreeDAvatar {
public:
    CVideoVirtualPortrait_LUM();
    ~CVideoVirtualPortrait_LUM() override;
    bool Init(const PortraitSetting& setting);

private:
    bool Prepare() override;
    bool Render(const Job& job) override;

    bool model_pending_ = false;
    std::string model_path_;
    int32_t model_value_ = 0;
};

}  // namespace Orrery
