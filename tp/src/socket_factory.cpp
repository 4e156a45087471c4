/*
 * Builds sockets from a context or from URL text and starts them listening or connecting. Both URL
 * functions parse their text into contexts, go through create, and release the socket again if
 * starting it fails. create picks the io thread, falling back to a shared network thread, and
 * chooses the socket kind by whether the caller already runs on that thread.
 */
#include <cstring>
#include <string>

#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/async_socket.h"
#include "tp/h/async_socket_mt.h"
#include "tp/h/async_socket_st.h"
#include "tp/h/multi_socket.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

namespace {
constexpr uint32_t k_network_flags = 0x1000001;
constexpr uint32_t k_network_channel = 8192;

// A caller without a wrapper passes a null self, which differs from io, so it gets the
// cross-thread kind.
async_socket_it* make_one(socket_ctx_t* ctx, thread_wrapper_t* io, thread_wrapper_t* self, bool tunnel_ready) {
    if (self == io) return new async_socket_st(ctx, io, tunnel_ready, nullptr);
    return new async_socket_mt(ctx, io, self, tunnel_ready, nullptr);
}
}  // namespace

thread_wrapper_t* socket_factory::network_thread() {
    thread_mgr_t* mgr = thread_mgr_t::instance();
    if (!mgr) return nullptr;
    // Held over both search and creation, so two callers finding no network thread cannot each
    // create one.
    auto_lock_t g(&thread_mgr_t::class_lock());
    for (auto& w : mgr->registered())
        if (w->type() == thread_type_network) return w.get();
    return mgr->create(k_network_flags, k_network_channel, thread_type_network, true, "tarn.network", thread_link_all);
}

async_socket_it* socket_factory::create(socket_ctx_t* ctx, thread_wrapper_t* io) {
    if (!ctx) return nullptr;
    if (!io) io = network_thread();
    if (!io) return nullptr;
    if ((io->flags() & thread_flag_adopt) || (io->flags() & thread_flag_event_wait)) return nullptr;
    thread_mgr_t* mgr = thread_mgr_t::instance();
    thread_wrapper_t* self = mgr ? mgr->current_wrapper() : nullptr;
    if (!ctx->is_multi()) return make_one(ctx, io, self, false);
    auto* group = new multi_client_t(ctx);
    // With a count of 3 the sockets get tunnel_ready false, true, true.
    for (int32_t i = 0; i < ctx->m_multi_count; ++i) group->add_socket(make_one(ctx, io, self, i != 0));
    return group;
}

async_socket_it* socket_factory::listen_url(const char* url, async_socket_sink_it* sink, int backlog,
                                            thread_wrapper_t* io) {
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create(url, 0, 0xFFFFFFFF));
    async_socket_it* s = create(ctx.get(), io);
    if (!s) return nullptr;
    if (s->listen(sink, backlog) != 0) {
        s->release_or_delete();
        return nullptr;
    }
    return s;
}

async_socket_it* socket_factory::connect_url(const char* remote, async_socket_sink_it* sink, uint32_t timeout_ms,
                                             proxy_ctx_t* proxy, const char* local, thread_wrapper_t* io) {
    if (!remote) return nullptr;
    ref_auto_ptr<socket_ctx_t> r(socket_ctx_t::create(remote, 0));
    ref_auto_ptr<socket_ctx_t> l;
    if (local) {
        l.reset(socket_ctx_t::create(local, ctx_flag_reuse));
    } else {
        std::string text(remote);
        const size_t sep = text.find("://");
        text = sep == std::string::npos ? text : text.substr(0, sep + 3) + "0.0.0.0:0";
        l.reset(socket_ctx_t::create(text.c_str(), 0));
    }
    async_socket_it* s = create(l.get(), io);
    if (!s) return nullptr;
    const int rc = s->connect(r.get(), sink, timeout_ms, proxy);
    // pending means the connect is under way, so the socket is kept.
    if (rc != 0 && rc != rc::pending) {
        s->release_or_delete();
        return nullptr;
    }
    return s;
}

}  // namespace kpl
