// The parse-only twins of the share decoders: they run the codec in its
// parse-only mode (no picture memory, no pictures) to learn each frame's
// size and keep the same reference bookkeeping as the decoders.
//
// CShareVideoParser follows the video decoder's reference list and
// wait-for-key rule; CASParseDecoder follows the application-share decoder's
// layer tracker. Both are part of the system; the host's own flows do not
// construct them.
//
// Threads: CShareVideoParser has a lock around every operation;
// CASParseDecoder is used from one thread.
#pragma once

#include <cstdint>

#include "as/vantor/asproxy/media/as_layer_tracker.h"
#include "as/vantor/asproxy/media/share_decoder_common.h"
#include "codec/util/decoder_api.h"
#include "compat/kernel/thread_annotations.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

class CShareVideoParser {
public:
    CShareVideoParser();
    ~CShareVideoParser();
    CShareVideoParser(const CShareVideoParser&) = delete;
    CShareVideoParser& operator=(const CShareVideoParser&) = delete;

    bool Init();
    void Uninit();
    // Parses a frame whose reference is available; true with the picture's
    // crop size. `key_frame_needed` as the decoder's.
    bool Parse(const ShareFrameRecord& frame, int32_t* width, int32_t* height, bool* key_frame_needed);
    bool GetReferenceState(uint16_t* last_good);
    bool GetDecodeState(uint8_t* layer, uint16_t* number);

private:
    void UninitLocked() VANTOR_REQUIRES(lock_);

    CCriticalSection lock_;
    uint8_t decoding_ VANTOR_GUARDED_BY(lock_) = 0;
    uint8_t last_layer_ VANTOR_GUARDED_BY(lock_) = 0;
    uint16_t last_number_ VANTOR_GUARDED_BY(lock_) = 0;
    ns_util::rvcIDecoder* decoder_ VANTOR_GUARDED_BY(lock_) = nullptr;
    CRvcWrapper* binding_ VANTOR_GUARDED_BY(lock_) = nullptr;
    uint8_t wait_for_key_ VANTOR_GUARDED_BY(lock_) = 0;
    ShareReferenceList references_ VANTOR_GUARDED_BY(lock_);
};

class CASParseDecoder {
public:
    CASParseDecoder() = default;
    ~CASParseDecoder();
    CASParseDecoder(const CASParseDecoder&) = delete;
    CASParseDecoder& operator=(const CASParseDecoder&) = delete;

    bool Init();
    void Uninit();
    bool Parse(const ShareFrameRecord& frame, int32_t* width, int32_t* height, IASFeedbackSink* feedback);
    void ReportFrame(const ShareFrameRecord& frame, IASFeedbackSink* feedback);
    bool GetDecodeState(uint8_t* layer, uint16_t* number, uint8_t* reference) const;
    ns_util::rvcResult SetDecoderName(const char* text);
    const ASLayerTracker& Tracker() const { return tracker_; }

private:
    uint8_t decoding_ = 0;
    uint8_t last_layer_ = 0;
    uint16_t last_number_ = 0;
    uint8_t last_reference_ = 0;
    ns_util::rvcIDecoder* decoder_ = nullptr;
    CRvcWrapper* binding_ = nullptr;
    ASLayerTracker tracker_;
};

}  // namespace Orrery
