// The media graph's one entry object: initialise the framework, create
// elements (each handed out with one reference), and wire them (GHelper).
//
// Elements register their creators when they are built into the program; a
// slot whose element is not built answers 0x80000004 ("not implemented") once
// the framework is initialised, 0x80000007 before. The framework lock guards
// only the initialisation count; objects are built outside it, so several
// threads may create at once.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

class GHelper;

// The element-creating slots. Slot X is the factory's create operation
// "CreateX" (the "_LUM" forms end in "Lum"): CreateElement(FactorySlot::ASTee,
// ...) is CreateASTee. The short forms of the renderer and wall-renderer
// operations are their slot with the default arguments (type or mode 0); the
// short form of the AS view has a slot of its own (ASViewDefaultType).
enum class FactorySlot : int {
    VideoRenderer,
    VideoTee,
    VideoCoordinator,
    StillImageSource,
    HLLoginSource,
    VantorVideoSource,
    DummyVideoCapturer,
    UnrestrictedExternalVideoSource,
    VideoRepeater,
    VideoReshaper,
    VideoEffector,
    VideoMixer,
    VideoFrameGrabber,
    VideoDataGrabber,
    VideoDataGrabber2,
    VideoBackgroundExtractHelper,
    VideoBackgroundExtractor,
    VideoBackgroundReplacer,
    VideoBackgroundReplacerLum,
    FrameFaceDetectorLum,
    MediaPlayerLum,
    VideoDeliverAdaptor,
    VideoDirectionalCubicConverter,
    VideoFaceBeautifier,
    VideoTemporalDenoise,
    VideoFilter,
    VideoFilterLum,
    VideoLightAdaption,
    VideoLowerThird,
    VideoFaceDetector,
    VideoHandGestureRecognition,
    VideoHandGestureRecognitionLum,
    VirtualASBackgroundHandler,
    VirtualASBackgroundMixer,
    VirtualASBackgroundWinder,
    VideoBackgroundEraserAgent,
    VideoBackgroundDisplacerAgent,
    VideoBackgroundGamer,
    VirtualBackgroundExtractCalculator,
    VirtualBackgroundGamer,
    VideoSmartGalleryViewSplitter,
    CHLVideoFrameAdapter,
    VideoOnVideoMixer,
    ASView,
    ASViewDefaultType,
    ASTee,
    ASCoordinator,
    ASData2VideoFrameConverter,
    ASRepeater,
    ASDeliverAdaptor,
    ASFrameGrabber,
    ASDataGrabber,
    DSSession,
    WallRenderer,
    MemoryWallRenderer,
    AudioFrameGrabber,
    AudioDataGrabber,
    Count,
};

// What a create operation was given, for its element's creator.
struct CreateArgs {
    compat::win::hwnd window = nullptr;
    int32_t ints[3] = {0, 0, 0};
    float floats[4] = {0, 0, 0, 0};
    double real = 0;
    void* pointers[3] = {nullptr, nullptr, nullptr};
    const void* data = nullptr;
    uint32_t size = 0;
    OrreryRect rect;
    bool has_rect = false;
};

// Builds the element, runs its set-up and answers `iid` through `out`
// (0x80000002 when it cannot be allocated, 0x80000001 when set-up fails).
using ElementCreator = ErrorCode (*)(const CreateArgs& args, const IID& iid, void** out);

// Installs the creator of a slot (an element's module does this once).
void RegisterElementCreator(FactorySlot slot, ElementCreator creator);

// The factory. Every create operation ends with an out parameter that
// receives an interface carrying one reference.
class GContent {
public:
    virtual ErrorCode Init() = 0;
    virtual ErrorCode Uninit() = 0;
    virtual ErrorCode InitComMTA() = 0;
    virtual ErrorCode NoOp() = 0;
    virtual GHelper* GetHelper() = 0;

    virtual ErrorCode CreateContainer(IContainer** out) = 0;
    // pooled: the recycling allocator tagged "N/A"; else a plain one.
    virtual ErrorCode CreateMemoryBufferAllocator(bool pooled, int32_t alignment, IMemoryBufferAllocator** out) = 0;
    // Any element slot: the interface `iid` of a new element.
    virtual ErrorCode CreateElement(FactorySlot slot, const CreateArgs& args, const IID& iid, void** out) = 0;

protected:
    ~GContent() = default;
};

// The entry object: GContent first, GHelper second.
class CContent {
public:
    // A non-zero flag answers null.
    static GContent* Instance(int32_t flag);
};

// The framework's initialisation count (for tests and diagnostics).
int32_t FrameworkInitCount();

}  // namespace Orrery
