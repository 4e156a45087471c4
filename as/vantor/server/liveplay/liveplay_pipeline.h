// The playback pipeline: the one object through which the receiver hands
// media on. Every operation runs under one pipeline lock; the settings that
// must survive a close (cache folder, remembered video targets, output
// device) live here, the sinks and decoders in the router.
//
// Thread: any; operations are serialised by the pipeline lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "as/vantor/server/liveplay/directplay.h"
#include "as/vantor/contract/liveplay.h"

namespace ns_liveplay {

// The notification picture (a JPEG) shown for packet type 4097; without a
// loader, or with an empty answer, type 4097 is refused with -31.
using notice_picture_loader = std::function<std::vector<uint8_t>()>;
void set_notice_picture_loader(notice_picture_loader loader);

class liveplay_t final : public liveplay_it {
public:
    liveplay_t() = default;
    ~liveplay_t() override { close(); }

    int32_t open(const liveplay_open_params& params) override;
    int32_t push(const liveplay_packet& packet) override;
    int32_t control(int32_t code, int64_t argument) override;
    int32_t get_property(int32_t code, double* out) override;
    int32_t set_option(int32_t option, const void* value) override;
    int32_t close() override;

    // For tests: the router (null before open and after close).
    directplay_t* router() { return router_.get(); }

private:
    // Reads `count` targets only: callers pass lists as long as their count.
    static bool read_targets(const void* value, liveplay_target_list* out);
    void merge_targets(const liveplay_target_list& list);

    std::recursive_mutex lock_;
    std::unique_ptr<directplay_t> router_;
    // Empty until the host names its folder (option 8, set by the registry
    // before every video open): without one nothing is stored (-4), rather
    // than written relative to wherever the process runs.
    std::string cache_folder_;
    liveplay_target_list remembered_;
    std::vector<uint8_t> notice_;
    int32_t last_type_ = 0;
    int32_t output_device_ = -999;
};

// The pipeline's creator (0, or -14).
int32_t liveplay_create(liveplay_it** out);
void liveplay_release(liveplay_it* pipeline);

}  // namespace ns_liveplay
