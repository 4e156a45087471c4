// The FFmpeg decoders of the pipeline: pictures (H.264, JPEG) handed out as
// planar 4:2:0, and AAC (plain, and AAC-ELD with the receiver's fixed
// configuration) decoded to interleaved 16-bit PCM.
//
// Thread: opened by the router; then used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/server/liveplay/ff_picture_buffers.h"

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace ns_liveplay {

class ff_videodec_t : public decoder_base_t {
public:
    ff_videodec_t();
    ~ff_videodec_t() override;

    // parameters: the router's decoder lock (std::mutex), held around codec opening.
    int32_t open(int32_t type, const void* parameters) override;
    int32_t close() override;
    int32_t flush() override;
    // The bytes FFmpeg took, or its negative code; -28 without a packet,
    // an info record or a context.
    int32_t decode(const liveplay_record& in, liveplay_record& out) override;
    // The newest picture as 4:2:0 planes (type 258); -27 when there is none.
    int32_t get_frame(liveplay_record& out) override;
    int32_t get_timing(int64_t out[2]) override;
    bool get_flag() const override { return limited_range_; }

    // Sets this (unopened) decoder up ahead of an H.264 stream of `width` x
    // `height` pictures (ff_prepared_decoder.h): opens it as `open` does,
    // decodes a few flat pictures of that size. 0, or the open's code, or
    // -28 when stopped by `cancel` or the pictures failed.
    int32_t prepare_ahead(int width, int height, const std::atomic<bool>& cancel);

protected:
    // Opens the context for `codec_id`, with `extradata` when given.
    int32_t open_codec(int32_t codec_id, const void* lock, const uint8_t* extradata, int extradata_size);
    // Sends the packet and keeps the newest frame it yields.
    int32_t send_and_receive(const liveplay_record& in);

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;      // the newest decoded frame
    AVFrame* scratch_ = nullptr;    // receives frames before they become the newest
    int64_t time_stamp_ = 0;
    int64_t duration_ = 0;
    int32_t decoded_frames_ = 0;
    bool got_ = false;
    bool limited_range_ = false;

private:
    // Takes over a prepared decoder's context and picture memory.
    void adopt(ff_videodec_t& prepared);

    SwsContext* scaler_ = nullptr;
    std::vector<uint8_t> converted_;
    // The video codec's picture memory; outlives the context (close frees
    // the context, the member goes after it).
    std::unique_ptr<ff_picture_buffers> buffers_;
    bool adopted_ = false;  // the context came from a prepared decoder
};

// AAC through FFmpeg (packet type 3), interleaved 16-bit PCM out.
class ff_audiodec_t : public ff_videodec_t {
public:
    ff_audiodec_t();
    explicit ff_audiodec_t(int32_t type) : ff_videodec_t() { type_ = type; }
    // parameters: the router's audio configuration (channels; the ALAC
    // values' sample rate is not used); an AAC-LC configuration is made from
    // the channel count and 44.1 kHz.
    int32_t open(int32_t type, const void* parameters) override;
    // -28 without a packet; -431 - 1 for a packet that yields no samples.
    int32_t decode(const liveplay_record& in, liveplay_record& out) override;
    int32_t get_frame(liveplay_record& out) override;
};

}  // namespace ns_liveplay
