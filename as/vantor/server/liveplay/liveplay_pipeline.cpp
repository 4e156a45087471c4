/*
 * Passes playback calls to a router object that exists only between open and close, and keeps the
 * settings a new router needs. Opening builds the router on demand and hands it the cache folder,
 * then the chosen output device. Options that name video targets or a device are stored as well as
 * forwarded, so they also count when set while closed. The first ordinary packet after a close
 * replays the stored targets before it is pushed.
 */
#include "as/vantor/server/liveplay/liveplay_pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/platform/util/h/log.h"

namespace ns_liveplay {
namespace {

std::mutex g_notice_lock;
// Built on first use, so a loader can be set during another file's static initialisation. Callers
// hold g_notice_lock while they use the reference.
notice_picture_loader& notice_loader() {
    static notice_picture_loader loader;
    return loader;
}

}  // namespace

// A picture already cached by a pipeline stays in use until that pipeline closes.
void set_notice_picture_loader(notice_picture_loader loader) {
    std::lock_guard<std::mutex> hold(g_notice_lock);
    notice_loader() = std::move(loader);
}

bool liveplay_t::read_targets(const void* value, liveplay_target_list* out) {
    if (value == nullptr) return false;
    const auto* list = static_cast<const liveplay_target_list*>(value);
    *out = liveplay_target_list{};
    // Field by field, since copying the whole struct would read past a caller's shorter list. A
    // count outside 1..16 still returns true, with no targets copied.
    std::memcpy(&out->count, &list->count, sizeof out->count);
    std::memcpy(&out->operation, &list->operation, sizeof out->operation);
    if (out->count < 1 || out->count > 16) return true;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the targets are pointers, copied as such
    std::memcpy(out->targets, list->targets, sizeof(out->targets[0]) * size_t(out->count));
    return true;
}

// Edits a copy of the 16 slots, where null means free. Adding skips duplicates and drops a target
// when no slot is free.
void liveplay_t::merge_targets(const liveplay_target_list& list) {
    if (list.count < 1 || list.count > 16) return;
    liveplay_target_list next = remembered_;
    next.count = 0;
    next.operation = 1;
    for (int32_t i = 0; i < list.count; ++i) {
        Orrery::IVideoInput* t = list.targets[i];
        if (t == nullptr) continue;
        auto* end = next.targets + 16;
        auto* found = std::find(next.targets, end, t);
        if (list.operation == 1) {
            if (found != end) continue;
            auto* empty = std::find(next.targets, end, nullptr);
            if (empty != end) *empty = t;
        } else if (found != end) {
            *found = nullptr;
        }
    }
    // Closes the gaps removal leaves: A, B without A is null, B, which becomes B with count 1.
    Orrery::IVideoInput* packed[16] = {};
    int32_t n = 0;
    for (auto* t : next.targets)
        if (t != nullptr) packed[n++] = t;
    std::copy(packed, packed + 16, next.targets);
    next.count = n;
    remembered_ = next;
}

int32_t liveplay_t::open(const liveplay_open_params& params) {
    KPL_LOG_DEBUG_IN(kpl::log_category::live_play,
                     "liveplay_t: open" << kpl::kv("mode", params.mode) << kpl::log_this(this));
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!router_) {
        router_.reset(new (std::nothrow) directplay_t());
        if (!router_) return liveplay_rc::no_object;
    }
    liveplay_open_params p = params;
    // These modes remember their targets even if the router's open then fails.
    if (p.mode == 0 || p.mode == 2) {
        p.targets.operation = 1;
        merge_targets(p.targets);
    }
    router_->set_option(liveplay_opt_cache_folder, cache_folder_.c_str());
    const int32_t result = router_->open(p);
    // -999 means no device was ever chosen, so the router keeps its own default.
    if ((p.mode == 0 || p.mode == 1) && output_device_ != -999)
        router_->set_option(liveplay_opt_output_device, &output_device_);
    return result;
}

int32_t liveplay_t::push(const liveplay_packet& packet) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (packet.type == liveplay_notice_picture) {
        // Loaded once and kept until close; an empty answer is asked for again next time. The
        // loader runs under g_notice_lock, so it must not set a loader itself.
        if (notice_.empty()) {
            std::lock_guard<std::mutex> g(g_notice_lock);
            if (notice_loader()) notice_ = notice_loader()();
        }
        if (notice_.empty() || !router_) return liveplay_rc::unsupported;
        liveplay_packet_info info;
        info.flags = 2;
        liveplay_packet picture;
        picture.type = liveplay_jpeg;
        picture.sample_width = 8;
        picture.info = &info;
        picture.payload = notice_.data();
        picture.payload_length = int32_t(notice_.size());
        return router_->push(picture);
    }
    if (!router_) return liveplay_rc::unsupported;
    // Zero marks a router that has had no ordinary packet yet; notice pictures return earlier and
    // leave it so.
    if (last_type_ == 0) {
        liveplay_target_list targets = remembered_;
        targets.operation = 1;
        if (targets.count > 0) router_->set_option(liveplay_opt_add_output, &targets);
        last_type_ = packet.type;
    }
    return router_->push(packet);
}

int32_t liveplay_t::control(int32_t /*code*/, int64_t /*argument*/) { return liveplay_rc::unsupported; }

int32_t liveplay_t::get_property(int32_t /*code*/, double* out) { return out ? 0 : liveplay_rc::missing; }

int32_t liveplay_t::set_option(int32_t option, const void* value) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    switch (option) {
        case liveplay_opt_volume:
            if (value && router_) router_->set_option(option, value);
            break;
        case liveplay_opt_add_output:
        case liveplay_opt_remove_output: {
            liveplay_target_list list;
            if (!read_targets(value, &list)) break;
            // The option decides between adding and removing, whatever the caller's list says.
            list.operation = option == liveplay_opt_add_output ? 1 : 0;
            if (router_) router_->set_option(option, &list);
            merge_targets(list);
            break;
        }
        case liveplay_opt_cache_folder:
            if (value) cache_folder_ = static_cast<const char*>(value);
            break;
        case liveplay_opt_flush:
            if (router_) router_->set_option(option, value);
            break;
        case liveplay_opt_output_device:
            if (value) {
                output_device_ = *static_cast<const int32_t*>(value);
                if (router_) router_->set_option(option, value);
            }
            break;
        default: break;
    }
    return 0;
}

int32_t liveplay_t::close() {
    KPL_LOG_DEBUG_IN(kpl::log_category::live_play, "liveplay_t: close" << kpl::log_this(this));
    std::lock_guard<std::recursive_mutex> hold(lock_);
    router_.reset();
    notice_.clear();
    // Makes the next session's first packet replay the remembered targets.
    last_type_ = 0;
    return 0;
}

int32_t liveplay_create(liveplay_it** out) {
    if (out == nullptr) return liveplay_rc::missing;
    *out = new (std::nothrow) liveplay_t();
    return *out ? 0 : liveplay_rc::no_object;
}

// The destructor closes the pipeline first; null does nothing.
void liveplay_release(liveplay_it* pipeline) { delete pipeline; }

}  // namespace ns_liveplay
