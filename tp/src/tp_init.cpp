#include "tp/h/tp_init.h"
#include "common/platform/util/h/result.h"

#include "tp/h/root_ca_bundle.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/platform/util/h/text_stream.h"
#include "common/platform/util/h/thread_manager.h"
#include "tp/h/dns_provider.h"
#include "tp/h/net_adaptors.h"
#include "tp/h/proxy.h"
#include "tp/h/ssl_ctx.h"

namespace kpl {

namespace {
std::atomic<int> g_use_count{0};
// The library's own build stamp, the same in every build (the compiler's
// date would make each build differ).
constexpr const char* k_build_date = "Jul 17 2023";
constexpr const char* k_build_time = "00:52:24";
char g_banner[128];
}  // namespace

const char* tp_banner() { return g_banner; }
int tp_use_count() { return g_use_count.load(); }

int tp_init(int method_code, uint32_t verify_mode, const char* ca_file, const char* key_file, const char* cert_file,
            const char* cipher_list, const char* const* ca_names, const char* const* leaf_names,
            const char* const* issuer_names, const char* const* subject_names, uint64_t extra_options) {
    {
        text_stream_t s(g_banner, sizeof g_banner);
        s << "TP" << " has been built on:" << k_build_date << " at " << k_build_time;
    }
    if (g_use_count.fetch_add(1) + 1 != 1) return 0;
    build_root_ca_bundle();
    util_init();
    // Method codes below the first TLS method ask for no TLS context. They
    // are not handed on: a context's init runs once, and a refused one would
    // keep a later tp_init_ssl from configuring it.
    if (method_code >= first_tls_method_code) {
        // As at any other start: a context that is set up already, or a
        // code beyond the TLS methods, leaves the start going on.
        (void)tp_init_ssl(verify_mode, method_code, ca_file, key_file, cert_file, cipher_list, ca_names, leaf_names,
                          issuer_names, subject_names, extra_options);
    }
    net_adaptors_t::attach_list();
    return 0;
}

int tp_init_ssl(uint32_t verify_mode, int method_code, const char* ca_file, const char* key_file,
                const char* cert_file, const char* cipher_list, const char* const* ca_names,
                const char* const* leaf_names, const char* const* issuer_names, const char* const* subject_names,
                uint64_t extra_options) {
    if (method_code >= 18) return rc::bad_argument;
    build_root_ca_bundle();
    ssl_ctx_t* ctx = nullptr;
    if (is_server_method(method_code))
        ctx = ssl_svr_ctx_t::instance();
    else
        ctx = ssl_cli_ctx_t::instance();
    if (!ctx) return rc::not_available;
    if (ctx->ssl_ctx()) return rc::already_present;
    return ctx->init(verify_mode, method_code, ca_file, key_file, cert_file, cipher_list, ca_names, leaf_names,
                     issuer_names, subject_names, extra_options);
}

void tp_uninit() {
    if (g_use_count.fetch_sub(1) != 1) return;
    // Every connector's worker first: a walk busy in the HTTP library ends
    // within the library's time-out, and its outcome still finds the
    // network threads.
    if (proxy_adaptor_t* a = proxy_adaptor_t::existing()) a->stop_connect_wrapper_thr();
    if (thread_mgr_t* mgr = thread_mgr_t::existing()) {
        if (dns_provider_t::exists()) {
            dns_provider_t::instance()->stop();
            dns_provider_t::teardown();
            dns_provider_t::reset_mark();
        }
        mgr->stop_threads_of_type(thread_type_network);
        mgr->stop_threads_of_type(5);
        mgr->stop_threads_of_type(6);
        mgr->stop_threads_of_type(12);
    }
    net_adaptors_t::detach_list();
    proxy_adaptor_t::teardown();
    proxy_adaptor_t::clear_mark();
    ssl_cli_ctx_t::teardown();
    ssl_svr_ctx_t::teardown();
    ssl_cli_ctx_t::clear_mark();
    ssl_svr_ctx_t::clear_mark();
    clear_root_ca_bundle_mark();
    util_uninit();
}

int tp_load_verify_locations(const char* file, const char* path) {
    ssl_cli_ctx_t* c = ssl_cli_ctx_t::instance();
    if (!c || !c->ssl_ctx()) return rc::not_available;
    return c->load_verify_locations(file, path);
}

int tp_get_wifi_name(char* buffer, uint32_t* length) {
    std::string name;
    const int rc = get_connected_wifi(name);
    if (!length) return rc;
    if (name.empty() || rc < 0) {
        *length = 0;
        return rc;
    }
    if (*length < name.size()) {
        const uint32_t n = *length > 0 ? *length - 1 : 0;
        if (buffer && *length > 0) {
            std::memcpy(buffer, name.data(), n);
            buffer[*length - 1] = '\0';
        }
        *length = n;
        return rc;
    }
    if (buffer) std::memcpy(buffer, name.data(), name.size());
    *length = static_cast<uint32_t>(name.size());
    return rc;
}

}  // namespace kpl
