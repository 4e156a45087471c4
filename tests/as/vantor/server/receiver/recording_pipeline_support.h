// A playback pipeline that records what the receiver hands it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "as/vantor/contract/liveplay.h"

// Value records of player calls, and a player that fills them in. Packets are flattened into plain
// fields and owned strings, so a test can inspect them after the call that delivered them has
// returned. The test sets the public result, duration and position that the player answers with,
// and reads the calls back through getters.
struct recorded_packet {
    int32_t type = 0;
    int32_t sample_width = 0;
    int32_t sequence = 0;
    int64_t time = 0;
    int32_t flags = 0;
    std::string name;
    std::string payload;
    double position = 0;
};

// Both values stay 0 for options other than volume and flush.
struct recorded_option {
    int32_t option = 0;
    int64_t value = 0;   // volume level, or flush sequence
    int64_t value2 = 0;  // flush RTP time
};

class recording_pipeline : public liveplay_it {
public:
    int32_t open(const liveplay_open_params& params) override;
    int32_t push(const liveplay_packet& packet) override;
    int32_t control(int32_t code, int64_t argument) override;
    int32_t get_property(int32_t code, double* out) override;
    int32_t set_option(int32_t option, const void* value) override;
    int32_t close() override;

    std::vector<liveplay_open_params> opens() const;
    std::vector<recorded_packet> packets() const;
    std::vector<recorded_option> options() const;
    std::vector<std::pair<int32_t, int64_t>> controls() const;
    int32_t open_result = 0;
    double duration = 0, position = 0;  // what get_property answers

private:
    // Mutable so that the const getters can lock it too.
    mutable std::mutex lock_;
    std::vector<liveplay_open_params> opens_;
    std::vector<recorded_packet> packets_;
    std::vector<recorded_option> options_;
    std::vector<std::pair<int32_t, int64_t>> controls_;
};
