/*
 * Passes each frame through a reference decision, then through the codec in parse mode, and
 * records the outcome for the frames that follow. Init must have made the decoder first, otherwise
 * Parse returns false and records nothing. The crop size is written only when the codec answers 0.
 * The two classes share the open, close and parse helpers but differ in their bookkeeping: one
 * keeps a single reference list, the other leaves the decisions to a layer tracker.
 */
#include "as/vantor/asproxy/media/share_parsers.h"

#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace {

// Creates and initialises a parse-only decoder of the profile, without
// callbacks. False when any step fails (what was made stays in the slots).
bool OpenParser(int32_t profile, CRvcWrapper** binding, ns_util::rvcIDecoder** decoder) {
    // Filled slots are reused, so a repeated call creates only what is missing and then
    // initialises the decoder again.
    if (*binding == nullptr) *binding = COrreryRuntime::Instance().AcquireRvcWrapper();
    if (*binding == nullptr) return false;
    if (*decoder == nullptr) {
        ns_util::rvcIDecoder* made = nullptr;
        if (ns_util::rvcCreateDecoderInterface(&made, profile) != 0 || made == nullptr) return false;
        *decoder = made;
    }
    ns_util::rvcDecoderInitParam init;
    return (*decoder)->Init(&init, sharedec::kWorkModeParse, nullptr) == 0;
}

// Undoes OpenParser in reverse: the decoder goes before the binding it was created under. Empty
// slots are skipped, so closing twice is harmless.
void CloseParser(CRvcWrapper** binding, ns_util::rvcIDecoder** decoder) {
    if (*decoder != nullptr) {
        (*decoder)->Uninit();
        delete *decoder;
        *decoder = nullptr;
    }
    if (*binding != nullptr) COrreryRuntime::Instance().ReleaseRvcWrapper(*binding);
    *binding = nullptr;
}

// One parse-only call over the frame; the codec's result.
ns_util::rvcResult ParseUnit(ns_util::rvcIDecoder* decoder, const ShareFrameRecord& frame, uint8_t layer_in_side,
                             ns_util::rvcVppPicDesc* picture) {
    // The input lives on this stack frame, so the pointers inside it are valid only during the
    // DecodeEx call.
    ShareDecodeInput input;
    input.Fill(frame, layer_in_side);
    *picture = ns_util::rvcVppPicDesc{};
    picture->format = ns_util::VIDEOFMT_I420;
    return decoder->DecodeEx(&input.input, picture);
}

}  // namespace

CShareVideoParser::CShareVideoParser() { lock_.Init(0); }

CShareVideoParser::~CShareVideoParser() { Uninit(); }

bool CShareVideoParser::Init() {
    CAutoLock hold(lock_);
    wait_for_key_ = 0;
    decoding_ = 0;
    return OpenParser(sharedec::kProfileMovieDesktop, &binding_, &decoder_);
}

void CShareVideoParser::Uninit() {
    CAutoLock hold(lock_);
    UninitLocked();
}

// The last layer and number keep their values; GetDecodeState signals through its false result
// that they are no longer current.
void CShareVideoParser::UninitLocked() {
    wait_for_key_ = 0;
    CloseParser(&binding_, &decoder_);
    decoding_ = 0;
}

bool CShareVideoParser::Parse(const ShareFrameRecord& frame, int32_t* width, int32_t* height,
                              bool* key_frame_needed) {
    CAutoLock hold(lock_);
    if (key_frame_needed != nullptr) *key_frame_needed = false;
    if (decoder_ == nullptr) return false;
    if (!references_.Decide(frame)) {
        // Recording the failure makes it spread: a later frame that refers to this one is refused
        // as well. No key frame is requested on this path.
        references_.Record(frame, false);
        return false;
    }
    if (wait_for_key_ != 0) {
        // Any nonzero key value ends the wait, but the frame has already had to pass the reference
        // decision above.
        if (frame.key == 0) {
            if (key_frame_needed != nullptr) *key_frame_needed = true;
            references_.Record(frame, false);
            return false;
        }
        wait_for_key_ = 0;
    }
    decoding_ = 1;
    last_layer_ = frame.layer;
    last_number_ = frame.frame_number;
    ns_util::rvcVppPicDesc picture;
    // The side record gets layer 0 whatever the frame says; the frame's own layer is kept only for
    // GetDecodeState.
    const ns_util::rvcResult result = ParseUnit(decoder_, frame, 0, &picture);
    // The flag is what the codec answered, so a frame whose reference was present but which failed
    // to parse also blocks its dependents.
    references_.Record(frame, result == 0);
    if (result != 0) {
        // A result of -512 or lower, such as -600, starts the wait for a key frame; -128 fails
        // only this frame.
        if (result <= sharedec::kSevereDecodeError) {
            wait_for_key_ = 1;
            if (key_frame_needed != nullptr) *key_frame_needed = true;
        }
        return false;
    }
    if (width != nullptr) *width = picture.cropWidth;
    if (height != nullptr) *height = picture.cropHeight;
    return true;
}

bool CShareVideoParser::GetReferenceState(uint16_t* last_good) {
    CAutoLock hold(lock_);
    return references_.HasGoodFrame(last_good);
}

// Describes the last frame given to the codec, even if parsing it failed.
bool CShareVideoParser::GetDecodeState(uint8_t* layer, uint16_t* number) {
    CAutoLock hold(lock_);
    if (layer != nullptr) *layer = last_layer_;
    if (number != nullptr) *number = last_number_;
    return decoding_ != 0;
}

CASParseDecoder::~CASParseDecoder() { Uninit(); }

bool CASParseDecoder::Init() {
    decoding_ = 0;
    return OpenParser(sharedec::kProfileScreenDesktop, &binding_, &decoder_);
}

void CASParseDecoder::Uninit() {
    CloseParser(&binding_, &decoder_);
    decoding_ = 0;
}

bool CASParseDecoder::Parse(const ShareFrameRecord& frame, int32_t* width, int32_t* height,
                            IASFeedbackSink* feedback) {
    if (decoder_ == nullptr) return false;
    // These frames skip the duplicate check: key value 2, a self-contained key frame on layer 0,
    // or a layer above 2. Any other frame whose number the tracker already holds for its layer is
    // dropped without an update.
    const bool gate_open = frame.key == 2 || (IsSelfContainedKeyFrame(frame) && frame.layer == 0) || frame.layer > 2;
    if (!gate_open && tracker_.Holds(frame.layer, frame.frame_number)) return false;
    const ASLayerTracker::Decision decision = tracker_.Decide(frame, feedback);
    bool parsed = false;
    ns_util::rvcVppPicDesc picture;
    if (decision.decodable) {
        decoding_ = 1;
        last_layer_ = frame.layer;
        last_number_ = frame.frame_number;
        last_reference_ = frame.reference;
        const ns_util::rvcResult result = ParseUnit(decoder_, frame, frame.layer, &picture);
        parsed = result == 0;
        // Only the missing-reference result is reported here; other failures show up just as an
        // unparsed frame in the update below.
        if (result == sharedec::kMissingReference) tracker_.Report(frame, feedback);
    }
    // Runs for undecodable frames too, so the tracker learns of each frame that passed the gate.
    tracker_.Update(frame, parsed, decision.repair_point);
    if (!parsed) return false;
    if (width != nullptr) *width = picture.cropWidth;
    if (height != nullptr) *height = picture.cropHeight;
    return true;
}

// Handles a frame without parsing it: it is reported and then entered as not parsed.
void CASParseDecoder::ReportFrame(const ShareFrameRecord& frame, IASFeedbackSink* feedback) {
    tracker_.Report(frame, feedback);
    tracker_.Update(frame, false, false);
}

bool CASParseDecoder::GetDecodeState(uint8_t* layer, uint16_t* number, uint8_t* reference) const {
    if (layer != nullptr) *layer = last_layer_;
    if (number != nullptr) *number = last_number_;
    if (reference != nullptr) *reference = last_reference_;
    return decoding_ != 0;
}

ns_util::rvcResult CASParseDecoder::SetDecoderName(const char* text) {
    if (decoder_ == nullptr) return -static_cast<ns_util::rvcResult>(ns_util::kind::wrong_state);
    // The cast only satisfies SetParam's non-const pointer parameter.
    return decoder_->SetParam(sharedec::kParamName, const_cast<char*>(text));
}

}  // namespace Orrery
