/*
 * Stands in for a player by noting each open, packet, option and control call and answering with
 * preset values. One mutex guards the four lists, so calls may come from one thread while a test
 * reads from another. The getters return copies, which later calls don't change.
 */
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"

int32_t recording_pipeline::open(const liveplay_open_params& params) {
    std::lock_guard<std::mutex> g(lock_);
    // Recorded before the result is returned, so an open told to fail still shows up in the list.
    opens_.push_back(params);
    return open_result;
}

int32_t recording_pipeline::push(const liveplay_packet& packet) {
    std::lock_guard<std::mutex> g(lock_);
    recorded_packet r;
    r.type = packet.type;
    r.sample_width = packet.sample_width;
    // A packet without info keeps the zero defaults of the record, and a null name stays an empty
    // string.
    if (packet.info) {
        r.sequence = packet.info->sequence;
        r.time = packet.info->time;
        r.flags = packet.info->flags;
        if (packet.info->name) r.name = packet.info->name;
    }
    r.position = packet.position;
    // The bytes are copied into the record's own string, so the caller's buffer need not outlive
    // the call.
    if (packet.payload) r.payload.assign(reinterpret_cast<const char*>(packet.payload), size_t(packet.payload_length));
    packets_.push_back(std::move(r));
    return 0;
}

// The option decides what the untyped pointer is read as: an int32_t for volume, a packet info for
// flush. For other options it isn't touched, and the record holds just the option with zero
// values.
int32_t recording_pipeline::set_option(int32_t option, const void* value) {
    std::lock_guard<std::mutex> g(lock_);
    recorded_option o;
    o.option = option;
    if (option == liveplay_opt_volume) o.value = *static_cast<const int32_t*>(value);
    if (option == liveplay_opt_flush) {
        const auto* p = static_cast<const liveplay_packet_info*>(value);
        o.value = p->sequence;
        o.value2 = p->time;
    }
    options_.push_back(o);
    return 0;
}

// Not recorded, so a test can't see from the lists whether close was called.
int32_t recording_pipeline::close() { return 0; }

int32_t recording_pipeline::control(int32_t code, int64_t argument) {
    std::lock_guard<std::mutex> g(lock_);
    controls_.emplace_back(code, argument);
    return 0;
}

int32_t recording_pipeline::get_property(int32_t code, double* out) {
    std::lock_guard<std::mutex> g(lock_);
    // Code 1 answers the duration, code 2 the position and any other code 0. A null out is
    // accepted, and the call still reports success.
    if (out) *out = code == 1 ? duration : code == 2 ? position : 0;
    return 0;
}

std::vector<std::pair<int32_t, int64_t>> recording_pipeline::controls() const {
    std::lock_guard<std::mutex> g(lock_);
    return controls_;
}

std::vector<liveplay_open_params> recording_pipeline::opens() const {
    std::lock_guard<std::mutex> g(lock_);
    return opens_;
}

std::vector<recorded_packet> recording_pipeline::packets() const {
    std::lock_guard<std::mutex> g(lock_);
    return packets_;
}

std::vector<recorded_option> recording_pipeline::options() const {
    std::lock_guard<std::mutex> g(lock_);
    return options_;
}
