/*
 * Sends video and audio blocks through the media-AI module's NDI sender. Open acquires the
 * sub-host, creates the sender, initialises it and opens a handle, recording each stage in a
 * member. Close reads the same members to undo just the stages that were reached. Both send
 * methods describe the caller's buffers in an image block and pass it on with the handle from
 * Open.
 */
#include "orrery/orrery/source/elements/lum_process_ndi.h"

#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/lum_process.h"

namespace Orrery {

CLumProcess_NDI::~CLumProcess_NDI() { Close(); }

// Each stage is skipped if already done, so a call after a failure resumes where the last one
// stopped: if Init failed, the next call keeps the holder and sender and starts at Init. Once
// open, further calls return true and ignore a and b.
bool CLumProcess_NDI::Open(int32_t a, int32_t b) {
    if (holder_ == nullptr) {
        holder_ = COrreryRuntime::Instance().AcquireLumSubHost(lumhost::ndi);
        if (holder_ == nullptr) return false;
    }
    ILumSubHost* sub_host = holder_->SubHost();
    if (sender_ == nullptr && (sub_host == nullptr || !LumSucceeded(sub_host->CreateSender(&sender_)))) return false;
    // A success code that comes with no sender is still treated as a failure.
    if (sender_ == nullptr) return false;
    if (!initialised_) {
        if (!LumSucceeded(sender_->Init())) return false;
        initialised_ = true;
    }
    if (!open_) {
        if (!LumSucceeded(sender_->Open(&handle_, a, b))) return false;
        open_ = true;
    }
    return true;
}

// Stages are undone in reverse order. The sender is destroyed through the sub-host, so this must
// happen before the holder is released. The resets afterwards make a second Close harmless and let
// Open start afresh.
void CLumProcess_NDI::Close() {
    if (holder_ != nullptr) {
        if (sender_ != nullptr) {
            if (open_) sender_->Close(handle_);
            if (initialised_) sender_->Uninit();
            if (holder_->SubHost() != nullptr) holder_->SubHost()->DestroySender(&sender_);
        }
        COrreryRuntime::Instance().ReleaseLumSubHost(lumhost::ndi, holder_);
    }
    sender_ = nullptr;
    holder_ = nullptr;
    handle_ = 0;
    initialised_ = false;
    open_ = false;
}

bool CLumProcess_NDI::SendVideo(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t y_stride,
                                int32_t chroma_stride, int32_t width, int32_t height, uint32_t time_stamp) {
    if (sender_ == nullptr) return false;
    LumImageBlock block = LumPicture_I420(y, u, v, y_stride, chroma_stride, width, height);
    block.sent_pair[0] = block.sent_pair[1] = 1;
    block.time_stamp = static_cast<int64_t>(time_stamp);
    // Units per second for the time stamp: 2500 stands for 2.5 seconds.
    block.time_scale = 1000;
    return LumSucceeded(sender_->Send(handle_, &block));
}

bool CLumProcess_NDI::SendAudio(const uint8_t* data, int32_t samples_per_channel, int32_t channels,
                                int32_t sample_rate, int32_t bits_per_sample, bool integer_samples,
                                uint32_t time_stamp) {
    // Non-integer samples are refused whatever their depth.
    if (sender_ == nullptr || !integer_samples) return false;
    int32_t format = 0;
    if (bits_per_sample == 8) {
        format = lumimg::audio_8bit;
    } else if (bits_per_sample == 16) {
        format = lumimg::audio_16bit;
    } else {
        // Other depths, such as 24 bits, are rejected before a block is built.
        return false;
    }
    LumImageBlock block;
    block.kind = lumimg::audio;
    block.plane[0] = data;
    block.sample_rate = sample_rate;
    block.channels = channels;
    block.samples_per_channel = samples_per_channel;
    block.format = format;
    block.time_stamp = static_cast<int64_t>(time_stamp);
    block.time_scale = 1000;
    return LumSucceeded(sender_->Send(handle_, &block));
}

}  // namespace Orrery
