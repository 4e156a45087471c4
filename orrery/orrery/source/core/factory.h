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

#include "compat/window/gdi/gdi.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

class GHelper;

// The interfaces and argument records of the create operations below (each
// declared by its element).
class IVideoRenderer;
class IVideoSizeChangeSink;
class IStillImageSource;
struct StillImageDesc;
class IHLLoginSource;
class IVantorVideoSource;
class IVantorVideoSourceTranscodePlugin;
class IVantorVideoSourceObserver_RealTime;
class IVideoCapturer;
struct VideoFormatDesc;
class IUnrestrictedExternalVideoSource;
class IVideoRepeater;
class IVideoReshaper;
class IVideoEffector;
class IVideoMixer;
class IVideoFrameCB_RealTime;
class IVideoDataGrabberSink;
class IVideoDataGrabber2Sink;
class IVideoBackgroundExtractHelper;
class IVideoBackgroundExtractor;
class IBackgroundExtractorNotify;
class IVideoBackgroundReplacer;
class IFrameFaceDetector;
class IMediaPlayer;
class IMediaPlayerCallback;
class IVideoFaceBeautifier;
class IVideoTemporalDenoise;
class IVideoFilter;
class IVideoLightAdaption;
class IVideoHandGestureSink;
class IVirtualASBackgroundHandler;
class IVideoBackgroundEraser;
struct VideoBackgroundEraserSetting;
class IVideoBackgroundDisplacer;
class IVideoBackgroundGamer;
class IVirtualBackgroundExtractCalculator;
class IVirtualBackgroundGamer;
struct VirtualBackgroundGamerSetting;
class IVideoTesselViewSplitter;
class IVideoTesselViewCallback;
class IVideoOnVideoMixer;
class IASView;
class IASViewSink;
class IASPlacementContext;
class IASRepeater;
class IASFrameCB_RealTime;
class IASDataGrabberSink;
class IDSSession;
class IRtpTransport;
class IWallRenderer;
class IAudioFrameCB_RealTime;
class IAudioDataGrabberSink;

// The element-creating slots. Slot X is the one the create operation
// GContent::CreateX uses (the "_LUM" forms end in "Lum"): CreateASTee is
// CreateElement(FactorySlot::ASTee, ...). The short forms of the renderer,
// AS-view and wall-renderer operations are their long forms with type or
// mode 0 (ASViewDefaultType is the AS view's own short slot).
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

    // The create operations by name, each the element slot of the same name
    // with its arguments and the interface the element answers. Each is
    // defined beside its element's creator (the library that builds the
    // element), so a program that calls one links that element in.
    //   render
    ErrorCode CreateVideoRenderer(compat::win::hwnd window, int32_t mode, IVideoSizeChangeSink* sink,
                                  IVideoRenderer** out);
    ErrorCode CreateVideoRenderer(compat::win::hwnd window, IVideoRenderer** out);
    //   sources, tee and adaptors
    ErrorCode CreateVideoTee(IKplUnknown** out);
    ErrorCode CreateVideoCoordinator(IKplUnknown** out);
    // `rect` may be null (the whole picture).
    ErrorCode CreateStillImageSource(const void* pixels, const StillImageDesc* desc, const OrreryRect* rect, float rate,
                                     int32_t value, IStillImageSource** out);
    ErrorCode CreateHLLoginSource(IHLLoginSource** out, int32_t layout);
    ErrorCode CreateVantorVideoSource(IVantorVideoSourceTranscodePlugin* plugin,
                                      IVantorVideoSourceObserver_RealTime* observer, IVantorVideoSource** out);
    ErrorCode CreateDummyVideoCapturer(const VideoFormatDesc* desc, float rate, IVideoCapturer** out);
    ErrorCode CreateUnrestrictedExternalVideoSource(IUnrestrictedExternalVideoSource** out);
    ErrorCode CreateVideoRepeater(IVideoRepeater** out);
    ErrorCode CreateVideoReshaper(IVideoReshaper** out);
    ErrorCode CreateVideoEffector(IVideoEffector** out);
    ErrorCode CreateVideoMixer(IVideoMixer** out);
    ErrorCode CreateVideoFrameGrabber(IVideoFrameCB_RealTime* callback, IKplUnknown** out);
    ErrorCode CreateVideoDataGrabber(IVideoDataGrabberSink* callback, IKplUnknown** out);
    ErrorCode CreateVideoDataGrabber2(IVideoDataGrabber2Sink* callback, IKplUnknown** out);
    //   background effects
    ErrorCode CreateVideoBackgroundExtractHelper(IVideoBackgroundExtractHelper** out);
    ErrorCode CreateVideoBackgroundExtractor(IBackgroundExtractorNotify* notify, IVideoBackgroundExtractor** out);
    ErrorCode CreateVideoBackgroundReplacer(int32_t blackUntilReady, IVideoBackgroundReplacer** out);
    ErrorCode CreateVideoBackgroundReplacer_LUM(int32_t kind, const void* data, int32_t size, float rate,
                                                int32_t blackUntilReady, IVideoBackgroundReplacer** out);
    //   analysis, player and picture elements
    ErrorCode CreateFrameFaceDetector_LUM(IFrameFaceDetector** out);
    ErrorCode CreateMediaPlayer_LUM(IMediaPlayerCallback* callback, IMediaPlayer** out);
    ErrorCode CreateVideoDeliverAdaptor(IKplUnknown** out);
    ErrorCode CreateVideoDirectionalCubicConverter(IKplUnknown** out);
    ErrorCode CreateVideoFaceBeautifier(double strength, IVideoFaceBeautifier** out);
    ErrorCode CreateVideoTemporalDenoise(IVideoTemporalDenoise** out);
    ErrorCode CreateVideoFilter(IVideoFilter** out);
    ErrorCode CreateVideoFilter_LUM(IVideoFilter** out);
    ErrorCode CreateVideoLightAdaption(int32_t mode, double strength, IVideoLightAdaption** out);
    ErrorCode CreateVideoLowerThird(compat::win::gdi::hbitmap image, float s0, float s1, float s2, float s3,
                                    IKplUnknown** out);
    ErrorCode CreateVideoFaceDetector(IKplUnknown** out);
    ErrorCode CreateVideoHandGestureRecognition(IVideoHandGestureSink* callback, IKplUnknown** out);
    ErrorCode CreateVideoHandGestureRecognition_LUM(IVideoHandGestureSink* callback, IKplUnknown** out);
    //   background effects of shares and scenes
    ErrorCode CreateVirtualASBackgroundHandler(uint32_t kind, uint32_t mode, const void* data, int32_t size,
                                               IVirtualASBackgroundHandler** out);
    ErrorCode CreateVirtualASBackgroundMixer(IKplUnknown** out);
    ErrorCode CreateVirtualASBackgroundWinder(IKplUnknown** out);
    ErrorCode CreateVideoBackgroundEraserAgent(const VideoBackgroundEraserSetting* settings,
                                               IVideoBackgroundEraser** out);
    ErrorCode CreateVideoBackgroundDisplacerAgent(const VideoBackgroundEraserSetting* settings,
                                                  IVideoBackgroundDisplacer** out);
    ErrorCode CreateVideoBackgroundGamer(const VideoBackgroundEraserSetting* settings, IVideoBackgroundGamer** out);
    ErrorCode CreateVirtualBackgroundExtractCalculator(IVirtualBackgroundExtractCalculator** out);
    ErrorCode CreateVirtualBackgroundGamer(const VirtualBackgroundGamerSetting* settings,
                                           IVirtualBackgroundGamer** out);
    ErrorCode CreateVideoSmartGalleryViewSplitter(const void* data, int32_t size, IVideoTesselViewCallback* callback,
                                                  IVideoTesselViewSplitter** out);
    ErrorCode CreateCHLVideoFrameAdapter(IKplUnknown** out);
    ErrorCode CreateVideoOnVideoMixer(IVideoOnVideoMixer** out);
    //   application sharing
    ErrorCode CreateASView(compat::win::hwnd window, int32_t type, IASViewSink* sink, IASView** out);
    ErrorCode CreateASView(compat::win::hwnd window, IASViewSink* sink, IASView** out);
    ErrorCode CreateASTee(IKplUnknown** out);
    ErrorCode CreateASCoordinator(IKplUnknown** out);
    ErrorCode CreateASData2VideoFrameConverter(IASPlacementContext* context, IKplUnknown** out);
    ErrorCode CreateASRepeater(IASRepeater** out);
    ErrorCode CreateASDeliverAdaptor(IKplUnknown** out);
    ErrorCode CreateASFrameGrabber(IASFrameCB_RealTime* callback, IKplUnknown** out);
    ErrorCode CreateASDataGrabber(IASDataGrabberSink* callback, IKplUnknown** out);
    ErrorCode CreateDSSession(IRtpTransport* transport, IDSSession** out);
    //   walls and audio
    // `rect` may be null (the window's client area).
    ErrorCode CreateWallRenderer(compat::win::hwnd window, const OrreryRect* rect, int32_t type, IWallRenderer** out);
    ErrorCode CreateWallRenderer(compat::win::hwnd window, const OrreryRect* rect, IWallRenderer** out);
    ErrorCode CreateMemoryWallRenderer(const OrreryRect* rect, IWallRenderer** out);
    ErrorCode CreateAudioFrameGrabber(IAudioFrameCB_RealTime* callback, IKplUnknown** out);
    ErrorCode CreateAudioDataGrabber(IAudioDataGrabberSink* callback, IKplUnknown** out);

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
