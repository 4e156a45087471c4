/*
 * Turns one socket's bytes into requests or a raw stream for its owner, and sends replies through
 * a bounded output buffer. Data enters at on_data_indicate, passes the framer and reaches
 * on_request; once the connection is raw, it goes to on_raw_data instead. Closing runs through
 * close or on_close, which empty socket_ and give back the admission place, while reported_closed_
 * keeps the owner from hearing of it twice. Owner callbacks may close the connection, so the data
 * path tests socket_ again after them and holds a reference to the connection meanwhile.
 */
#include "as/vantor/server/servers/air_connection.h"

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tp/h/socket_ctx.h"

#include <algorithm>
#include <string_view>

namespace {

// What a request line may show in the log: the method and the path, without
// the scheme and host of an absolute URL and without any query.
std::string_view loggable_target(std::string_view request_line) {
    const size_t method_end = request_line.find(' ');
    if (method_end == std::string_view::npos) return request_line.substr(0, 16);
    std::string_view target = request_line.substr(method_end + 1);
    target = target.substr(0, target.find(' '));
    if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
        const size_t path = target.find('/', scheme + 3);
        target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
    return target.substr(0, target.find('?'));
}

std::string_view method_of(std::string_view request_line) {
    return request_line.substr(0, std::min<size_t>(request_line.find(' '), 16));
}

// The status of a reply ("403 Forbidden"), empty for what is not a reply.
std::string_view status_of(std::string_view bytes) {
    if (bytes.substr(0, 5) != "HTTP/" && bytes.substr(0, 5) != "RTSP/") return {};
    std::string_view line = bytes.substr(0, bytes.find('\r'));
    const size_t space = line.find(' ');
    return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

}  // namespace

air_connection::~air_connection() {
    if (socket_) socket_->close(0);
    give_back_place();
}

void air_connection::hold_place(std::shared_ptr<air_admission> admission, std::string address) {
    admission_ = std::move(admission);
    address_ = std::move(address);
}

void air_connection::give_back_place() {
    if (!admission_) return;
    // Taking admission_ out first makes later calls do nothing, so the place is released once
    // though close, on_close and the destructor all come here. unwatch can drop the queue's
    // reference, so close and on_close hold their own while address_ is still read.
    const auto admission = std::move(admission_);
    admission->unwatch(this);
    admission->release(address_);
}

void air_connection::set_session_held(bool on) {
    session_held_ = on;
    // The idle time starts over when the session ends; counted from the last request, a long
    // session's connection could be due at once.
    if (!on) last_activity_ms_ = compat::monotonic_ms();
    watch_deadline();
}

uint64_t air_connection::deadline() const {
    if (!admission_ || !socket_ || kind_ == kind::raw || raw_) return 0;
    const auto& limits = admission_->limits();
    // Counted from the first byte and tested before the session, so neither a trickle of bytes nor
    // a held session puts it off: begun at 5000 with the default limit, a request is due at 15000.
    if (request_begun_ms_ != 0) return request_begun_ms_ + limits.request_ms;
    if (session_held_) return 0;
    return last_activity_ms_ + limits.idle_ms;
}

void air_connection::watch_deadline() {
    if (!admission_) return;
    const uint64_t due = deadline();
    if (due == 0)
        admission_->unwatch(this);
    else
        admission_->watch(this, due);
}

void air_connection::on_deadline() {
    kpl::ref_auto_ptr<kpl::ref_count_it> self(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    const uint64_t due = deadline();
    if (due == 0) return;
    // The queue entry is gone by now, and the owner's reaction to another connection closed in the
    // same round may have moved this deadline; a later one has to be queued again.
    if (compat::monotonic_ms() < due) {
        watch_deadline();
        return;
    }
    KPL_LOG_INFO("air_connection: closed, "
                 << (request_begun_ms_ ? "a request did not complete in time" : "idle without a session")
                 << kpl::kv("address", kpl::pii(address_)));
    fail();
}

void* air_connection::query(uint64_t iid) {
    if (iid == kpl::iid_ref_count || iid == kpl::iid_identity) return static_cast<kpl::ref_count_it*>(this);
    return nullptr;
}

void air_connection::attach(kpl::async_socket_it* socket) {
    kpl::ref_auto_ptr<kpl::ref_count_it> self(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    socket_.reset(socket);
    last_activity_ms_ = compat::monotonic_ms();
    watch_deadline();
    KPL_LOG_DEBUG_IN(kpl::log_category::airplay,
                     "air_connection: open" << kpl::kv("port", local_port()) << kpl::log_this(this));
    if (owner_) owner_->on_connection_open(this);
}

void air_connection::on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*) {
    if (reason == 0 && socket) {
        attach(socket);
        return;
    }
    if (reason != 0) on_close(reason, socket);
}

int air_connection::on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) {
    if (!chain) return 2;
    kpl::ref_auto_ptr<kpl::ref_count_it> self(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    if (kind_ == kind::raw || raw_) {
        deliver_raw(chain);
        return 0;
    }
    for (kpl::msg_db_t* n = chain; n && socket_; n = n->next) framer_.feed(n->read_pos, n->readable());
    air_request r;
    // on_request may close the connection or call pass_through, so both are tested before each
    // request; framing on after the switch would eat into the stream.
    while (socket_ && !raw_ && framer_.next(r)) {
        last_activity_ms_ = compat::monotonic_ms();
        request_begun_ms_ = 0;
        KPL_LOG_DEBUG_IN(kpl::log_category::airplay,
                         "air_connection: request " << method_of(r.request_line) << " "
                                                    << loggable_target(r.request_line) << kpl::kv("port", local_port())
                                                    << kpl::kv("body", r.body.size()) << kpl::log_this(this));
        if (owner_) owner_->on_request(this, std::move(r));
    }
    if (socket_ && !raw_) {
        // Bytes left over belong to an unfinished request. Its clock starts once and later pieces
        // do not reset it; a whole request followed by half of another starts a new clock, since
        // the loop cleared the old one.
        if (framer_.pending() == 0)
            request_begun_ms_ = 0;
        else if (request_begun_ms_ == 0)
            request_begun_ms_ = compat::monotonic_ms();
        watch_deadline();
    }
    if (raw_) {
        // What came after the request that switched the connection is the
        // start of the stream.
        const std::string rest = framer_.take_unframed();
        if (socket_ && owner_ && !rest.empty())
            owner_->on_raw_data(this, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
        return 0;
    }
    if (socket_ && framer_.error() != air_request_framer::violation::none) refuse();
    return 0;
}

void air_connection::deliver_raw(kpl::msg_db_t* chain) {
    if (!chain->next) {
        if (owner_ && socket_) owner_->on_raw_data(this, chain->read_pos, chain->readable());
        return;
    }
    // Pieces are joined so the owner gets one on_raw_data per indication; the joined bytes live
    // only until that call returns.
    std::string bytes;
    for (kpl::msg_db_t* n = chain; n; n = n->next) bytes.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
    if (owner_ && socket_) owner_->on_raw_data(this, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void air_connection::pass_through() {
    // The switch only sets raw_: on_data_indicate then leaves its loop and hands over what the
    // framer still holds. Connections of the other kinds stay as they are.
    if (kind_ == kind::pass_through) raw_ = true;
    if (!raw_) return;
    request_begun_ms_ = 0;
    watch_deadline();  // a stream keeps no deadline
}

void air_connection::refuse() {
    KPL_LOG_DEBUG_IN(kpl::log_category::airplay, "air_connection: refused, malformed request"
                                                     << kpl::kv("port", local_port()) << kpl::log_this(this));
    // send flushes at once, and what the socket does not take is dropped by the close that
    // follows. If send itself fails, the second fail reports nothing more.
    send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    fail();
}

void air_connection::fail() {
    kpl::ref_auto_ptr<kpl::ref_count_it> self(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    // Read before close, which sets reported_closed_ and would hide that the owner has not been
    // told.
    const bool report = !reported_closed_;
    close(0);
    if (owner_ && report) owner_->on_connection_closed(this, 0);
}

bool air_connection::send(std::string_view bytes) {
    if (!socket_) return false;
    if (const std::string_view status = status_of(bytes); !status.empty()) {
        KPL_LOG_DEBUG_IN(kpl::log_category::airplay, "air_connection: " << (status[0] >= '4' ? "refused " : "reply ")
                                                                        << status << kpl::kv("port", local_port())
                                                                        << kpl::log_this(this));
    }
    // pending_ never exceeds the limit, as this test precedes its only append, so the subtraction
    // cannot wrap. With 6 MiB waiting, 2 MiB still fit and 3 MiB close the connection.
    if (bytes.size() > max_pending_output - pending_.size()) {
        fail();
        return false;
    }
    pending_.append(bytes);
    flush();
    return socket_.get() != nullptr;
}

void air_connection::flush() {
    while (socket_ && !pending_.empty()) {
        const uint32_t n = uint32_t(std::min<size_t>(pending_.size(), 1u << 20));
        kpl::msg_db_holder_t chain(kpl::msg_db_t::new_instance(n, nullptr, 0, 0));
        uint32_t written = 0;
        if (!chain.get() || kpl::msg_db_t::write(chain.get(), pending_.data(), n, &written) != 0 || written != n) {
            fail();
            return;
        }
        kpl::async_socket_param_t param;
        param.m_send_len = n;
        const int rc = socket_->send(chain.get(), &param);
        if (rc == 0) {
            pending_.erase(0, n);
            continue;
        }
        if (rc == 11) {  // partly written: the rest goes when the socket drains
            // m_send_len now tells how much was taken: 300 of 1000 leaves 700 at the front of
            // pending_, where on_send resumes.
            pending_.erase(0, std::min<size_t>(param.m_send_len, n));
            return;
        }
        fail();
        return;
    }
}

void air_connection::on_send(int, kpl::async_socket_it*) { flush(); }

void air_connection::on_close(int reason, kpl::async_socket_it*) {
    kpl::ref_auto_ptr<kpl::ref_count_it> self(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    KPL_LOG_DEBUG_IN(kpl::log_category::airplay,
                     "air_connection: closed by the peer" << kpl::kv("reason", reason) << kpl::log_this(this));
    socket_.reset();
    pending_.clear();
    give_back_place();
    if (owner_ && !reported_closed_) {
        reported_closed_ = true;
        owner_->on_connection_closed(this, reason);
    }
}

void air_connection::close(int reason) {
    reported_closed_ = true;  // the owner knows
    kpl::ref_auto_ptr<kpl::ref_count_it> self(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    // Moved out first, so is_open is already false and an on_close brought about by s->close finds
    // nothing left to clean up or report.
    kpl::ref_auto_ptr<kpl::async_socket_it> s = std::move(socket_);
    pending_.clear();
    give_back_place();
    if (s) s->close(reason);
}

std::string air_connection::remote_host() const {
    kpl::socket_ctx_t* ctx = nullptr;
    // Option 3 gives the peer's end of the socket, option 2 in the two methods below the local
    // one.
    if (!socket_ || socket_->get_opt(3, &ctx) != 0 || !ctx) return {};
    return ctx->m_host;
}

uint16_t air_connection::local_port() const {
    kpl::socket_ctx_t* ctx = nullptr;
    if (!socket_ || socket_->get_opt(2, &ctx) != 0 || !ctx) return 0;
    return ctx->m_port;
}

int32_t air_connection::local_family() const {
    kpl::socket_ctx_t* ctx = nullptr;
    if (!socket_ || socket_->get_opt(2, &ctx) != 0 || !ctx) return 0;
    return ctx->m_family;
}
