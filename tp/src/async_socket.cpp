/*
 * Supplies shared socket basics: default error logging, a counted sink pointer, a connection id
 * parser and a statistics reset.
 */
#include "tp/h/async_socket.h"

#include <cctype>
#include <cstring>
#include <string>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"

namespace kpl {

void async_socket_sink_it::on_error(int sys_err, int user_err, async_socket_it* socket) {
    KPL_LOG_WARNING("async_socket_sink_it::on_error" << kv("sys_err", sys_err) << kv("user_err", user_err)
                                                     << kv("socket", static_cast<const void*>(socket))
                                                     << log_this(this));
}

void sink_ptr_t::assign(async_socket_sink_it* sink) {
    // After reset the pointer remains without its reference, so assigning the same sink again must
    // not stop here but take a new one.
    if (sink == sink_ && (sink == nullptr || ref_ != nullptr)) return;
    ref_count_it* r = sink ? query_ref_count(sink) : nullptr;
    if (r) r->add_ref();
    if (ref_) ref_->release();
    sink_ = sink;
    ref_ = r;
}

void sink_ptr_t::reset() {
    if (ref_) ref_->release();
    ref_ = nullptr;
}

void sink_ptr_t::forget() {
    reset();
    sink_ = nullptr;
}

int conn_id_parse(conn_id_t& out, const char* text) {
    out.first = out.second = 0;
    if (!text || std::strlen(text) < 36) return -1;
    std::string s;
    // The text has the 8-4-4-4-12 form. The hyphens at 8, 13 and 23 are dropped and the one at 18
    // stays, so it splits the digits into two halves of 16, one 64-bit value apiece.
    for (size_t i = 0; text[i]; ++i)
        if (i != 8 && i != 13 && i != 23) s += text[i];
    size_t i = 0;
    auto read_half = [&](uint64_t& v) {
        v = 0;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++i;
        }
    };
    read_half(out.first);
    if (i >= s.size() || s[i] != '-') return -1;
    ++i;
    read_half(out.second);
    return 0;
}

link_stat_t& link_stat_t::reset(link_stat_t& s) {
    s = link_stat_t{};
    s.stamp = current_ticks();
    return s;
}

}  // namespace kpl
