// The pipeline's video sink: owns the media graph's AirPlay video source,
// connects it to the renderers' inputs, pushes each compressed picture into
// it, and decodes when the source's worker asks (the transcode plug-in),
// copying the picture into a buffer from the source's allocator as I420.
//
// The rotation pushed with a picture reaches Transcode and is not applied:
// pictures are delivered as decoded (the mirroring sender sends its screen
// upright).
//
// Threads: the router (open, close, push, set_targets, add_decoder; under the
// pipeline lock); the source's worker (Transcode, Pull, Reset, ReleaseBlock);
// the audio engine's playout thread (sync). The decoder table is guarded by a
// lock of its own and hands out shared references, so a decoder the router
// replaces stays alive until the worker is done with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/server/liveplay/device_sink.h"
#include "as/vantor/contract/liveplay.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/elements/vantor_video_source_iface.h"

namespace ns_liveplay {

class video_sink_t final : public device_sink_t,
                           public Orrery::IVantorVideoSourceTranscodePlugin,
                           public Orrery::IVantorVideoSourceObserver_RealTime {
public:
    video_sink_t() = default;
    ~video_sink_t();

    // Creates and starts the source and connects the targets: 0, -5 without a
    // source, -26 or -399 from set_targets.
    int32_t open(liveplay_target_list targets);
    int32_t close();
    // Copies the record's packet into the source's queue.
    int32_t push(const liveplay_record& record);
    int32_t control(int32_t command);
    // 0, -26 for a count outside 1..16, -399 when a target cannot be connected.
    int32_t set_targets(const liveplay_target_list& targets);
    std::shared_ptr<decoder_base_t> find_decoder(int32_t type);
    // The decoder becomes the one of its type (a replaced one is forgotten).
    void add_decoder(std::shared_ptr<decoder_base_t> decoder);
    void remove_decoder(int32_t type);
    void sync(int32_t position);
    bool is_empty() const override { return false; }

    int32_t CheckReady() override { return 0; }
    void Reset() override;
    int32_t Transcode(const void* block, uint32_t length, int32_t rotation, int32_t time_stamp,
                      Orrery::IMemoryBufferAllocator* allocator) override;
    int32_t Pull(Orrery::IMemoryBuffer** picture, int32_t* format, int32_t* range_flag, uint32_t size[2],
                 Orrery::OrreryRect* rect, int32_t* picture_time) override;
    int32_t ReleaseBlock(const void* block, uint32_t length) override;
    int32_t OnStreamPosition(uint32_t /*position*/) override { return 0; }

    // What became of the pictures pushed since the sink was made: at each
    // stage, how many went on and how many stopped there. Any thread.
    struct counts {
        uint64_t pushed = 0;            // records given to push
        uint64_t skipped_for_key = 0;   // not queued: a dropped queue waits for a key picture
        uint64_t refused = 0;           // not queued: the source refused them (a full queue, no buffer)
        uint64_t undecoded = 0;         // decoded without a picture (no decoder, a decoding error, no buffer)
        Orrery::VantorVideoSourceCounts source;  // the source's and its deliver adaptor's
    };
    counts get_counts() const;

private:
    struct pending_picture {
        bool present = false;
        int32_t time_stamp = 0;
        Orrery::com_ptr<Orrery::IMemoryBuffer> buffer;
        int32_t format = 1;
        int32_t full_range = 1;
        uint32_t width = 0, height = 0;
        Orrery::OrreryRect rect{};
    };

    std::mutex decoders_lock_;
    std::map<int32_t, std::shared_ptr<decoder_base_t>> decoders_;
    std::set<Orrery::IVideoInput*> targets_;
    // The sink holds one initialisation of the media graph while it lives.
    bool framework_ = false;
    Orrery::com_ptr<Orrery::IVantorVideoSource> source_;
    int32_t last_push_time_ = 0;
    // The source dropped its queue: pictures wait for the next key picture.
    bool waiting_for_key_ = false;

    // Transcode's work: 0 with a picture pending for Pull.
    int32_t decode_block(const void* block, uint32_t length, Orrery::IMemoryBufferAllocator* allocator);

    std::atomic<uint64_t> pushed_{0}, skipped_for_key_{0}, refused_{0}, undecoded_{0};

    // Worker side.
    pending_picture pending_;
    int32_t end_time_ = 0;
};

// Whether an access unit (Annex-B) holds an IDR slice; JPEG pictures always count.
bool is_key_picture(int32_t type, const uint8_t* data, int32_t size);

}  // namespace ns_liveplay
