// The hardware H.264 encoder core: one encoder transform of the graphics
// adapter (a Media Foundation transform, compat/gpu/mfapi.h) that codes one
// spatial layer. rvcCHwEncoderCore holds what every such core keeps (the
// per-frame mode and type, the key-frame wait that withholds frames until an
// IDR arrives, the temporal id of the last frame); rvcCWinHwEncoderCore
// creates and configures the asynchronous transform, tells it the layer's
// size, bit rate (folded onto 30 frames per second), slice rows, profile and
// key-frame requests, and exchanges each frame with it through its event
// generator on one of its two worker threads.
//
// The manager (hw_enc_manager.h) makes one core per entry of the probe's
// vendor list with rvcHwEncCreateCore and opens it on its worker thread
// (Initialise = Open); a configuration lends it to a layer; the layer's
// session calls SetFrameConfig, EncodeFrameGuarded and ReleaseOutput for
// each picture.
//
// Threads: the session's thread configures and encodes (EncodeFrame waits at
// most 5 s for the frame job); one of the core's workers runs the frame job;
// the transform's own thread calls the callbacks' Invoke. They share only the
// two event counters (atomic), the auto-reset wake event and the job record,
// which the session's thread fills before the job and reads after it. The
// manager reads available()/initialised() from its worker under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/hw_enc_manager.h"
#include "codec/util/encoder_api.h"
#include "codec/util/err_help.h"
#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"
#include "compat/gpu/mfapi.h"

namespace ns_codec {

class rvcCEncPreprocess;

namespace hwecode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult not_initialised = C(0xFF7BFFF6);
inline constexpr ns_util::rvcResult crash = C(0xFF6CFFCE);
inline constexpr ns_util::rvcResult no_idr = C(0xFF2CFFCE);
inline constexpr ns_util::rvcResult create_failed = C(0xFE90FFEE);
inline constexpr ns_util::rvcResult open_exception = C(0xFDCAFFCE);
inline constexpr ns_util::rvcResult no_vendor_transform = C(0xFD4BFF00);
inline constexpr ns_util::rvcResult no_transform = C(0xFD30FFCF);
inline constexpr ns_util::rvcResult no_mf = C(0xFC0DFFBF);
inline constexpr ns_util::rvcResult no_frame_desc = C(0xFC0CFFBF);
inline constexpr ns_util::rvcResult too_large = C(0xFBB2FFBD);
inline constexpr ns_util::rvcResult config_slow = C(0xFB93FFCE);
inline constexpr ns_util::rvcResult lock_input = C(0xFB31FFBF);
inline constexpr ns_util::rvcResult no_threads = C(0xFB27FFF5);
inline constexpr ns_util::rvcResult convert_slow = C(0xFB23FFCE);
inline constexpr ns_util::rvcResult job_timeout = C(0xFB13FFCE);
inline constexpr ns_util::rvcResult no_preprocess = C(0xF74FFFBF);
inline constexpr ns_util::rvcResult no_vpp = C(0xF74DFFBF);
inline constexpr ns_util::rvcResult job_exception = C(0xFAE2FFCE);
inline constexpr ns_util::rvcResult settings_slow = C(0xFA69FFCC);
inline constexpr ns_util::rvcResult input_failed = C(0xFA46FFCE);
inline constexpr ns_util::rvcResult output_failed = C(0xFA2AFFCE);
inline constexpr ns_util::rvcResult frame_timeout = C(0xFA22FFCE);
inline constexpr ns_util::rvcResult too_slow = C(0xFA0EFFCE);
inline constexpr ns_util::rvcResult lock_output = C(0xF9F9FFCE);
inline constexpr ns_util::rvcResult unlock_output = C(0xF9B1FFCE);
// The kind of a test frame that timed out before its first event wait.
inline constexpr uint32_t timeout_kind = 0xFFCC;
}  // namespace hwecode

// What a core is made with: the caller's event callback (log lines) and the
// Media Foundation entry points of the loaded platform module.
struct rvcHwEncCoreParams {
    ns_util::rvcIEventCallBack* events = nullptr;
    const compat::gpu::mfplat_functions* mf = nullptr;
};

class rvcCHwEncoderCore : public rvcIHwEncCore {
public:
    explicit rvcCHwEncoderCore(int32_t vendor) : vendor_(vendor) {}
    ~rvcCHwEncoderCore() override;
    rvcCHwEncoderCore(const rvcCHwEncoderCore&) = delete;
    rvcCHwEncoderCore& operator=(const rvcCHwEncoderCore&) = delete;

    virtual ns_util::rvcResult Init(const rvcHwEncCoreParams& init_params);
    virtual ns_util::rvcResult Uninit();
    // Per picture, before EncodeFrameGuarded: the layer's state (size, rate,
    // profile, slices, temporal layers and tools), the mode (2: time each
    // frame) and the requested type (2: IDR).
    virtual ns_util::rvcResult SetFrameConfig(const rvcEncLayerState* layer, int32_t frame_mode, int32_t frame_type);
    virtual ns_util::rvcResult Open() = 0;
    virtual ns_util::rvcResult Close() = 0;
    // After the session packed the output: the transform's buffer goes back.
    virtual ns_util::rvcResult ReleaseOutput() { return 0; }
    virtual int32_t GetSliceCount() const { return 0; }
    // 1 when settings may change with the next frame (temporal structure).
    virtual int32_t CanChangeSettings() const { return 1; }
    virtual ns_util::rvcVppPicDesc* LockInput() { return nullptr; }
    virtual ns_util::rvcResult EncodeFrame(const ns_util::rvcVppPicDesc*, ns_util::rvcEncodeOutput*) { return 0; }

    // The session's per-picture call: the output's one record gets the
    // access unit (Annex B), or nothing while frames are withheld waiting
    // for a requested IDR.
    ns_util::rvcResult EncodeFrameGuarded(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output);
    void SetPreprocess(rvcCEncPreprocess* preprocess) { preproc_ = preprocess; }
    void MarkUnusable() { usable_.store(0); }
    // The frame state word: the requested frame type of the next picture
    // (2 IDR). The session clears it (0) after a failed picture or a change
    // of core, which also forgets a pending wait for a key frame.
    void SetStateWord(int32_t word) {
        frame_type_ = word;
        if (word == 0) {
            awaitingIdr_ = 0;
            droppedFrames_ = 0;
        }
    }

    int32_t vendor() const { return vendor_; }
    int32_t frame_type() const { return frame_type_; }
    // The temporal id of the last output.
    uint8_t GetTemporalId() const { return static_cast<uint8_t>(temporal_id_); }
    int32_t awaiting_idr() const { return awaitingIdr_; }
    int32_t dropped_frames() const { return droppedFrames_; }
    int32_t reassigned() const { return reassigned_.load(); }
    void ClearReassigned() { reassigned_.store(0); }

    // The manager's view.
    ns_util::rvcResult OnPooled() override { return 0; }
    void OnPoolReady() override {}
    ns_util::rvcResult Initialise() override { return Open(); }
    void Release() override { Close(); }
    bool available() const override { return usable_.load() != 0; }
    bool initialised() const override { return transformOpen_.load() != 0; }
    void SetReassigned(int32_t v) override { reassigned_.store(v); }
    rvcCHwEncoderCore* EncoderCore() override { return this; }

protected:
    int32_t frameMode_ = 2;
    // The layer's state and tool block in the configuration (not owned).
    const rvcEncLayerState* layer_config_ = nullptr;
    rvcCEncPreprocess* preproc_ = nullptr;
    int32_t vendor_;
    std::unique_ptr<ns_util::rvcCErrHelp> err_;
    int32_t frame_type_ = 0;
    int32_t temporal_id_ = 0;
    int32_t prev_temporal_id_ = 0;
    std::atomic<int32_t> transformOpen_{0};
    int32_t initialised_ = 0;
    std::atomic<int32_t> usable_{1};
    int32_t awaitingIdr_ = 0;
    int32_t droppedFrames_ = 0;
    std::atomic<int32_t> reassigned_{0};
};

// A new Media Foundation encoder core of a vendor, initialised; null when it
// cannot be made or its Init fails.
std::unique_ptr<rvcCHwEncoderCore> rvcHwEncCreateCore(int32_t vendor, const rvcHwEncCoreParams& params);

// Macroblock rows per slice for a picture height and slice count (0 counts as 1).
int32_t rvcHwEncSliceRows(int32_t height, int32_t slice_count);
// The bit rate told to the transform (fixed at 30 frames per second) for a
// layer's bit rate at its frame rate; 0 when either is 0.
int32_t rvcHwEncTransformBitrate(int32_t bitrate, float frame_rate);

}  // namespace ns_codec
