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

namespace kpl {

namespace {
std::atomic<int> g_use_count{0};
char g_banner[128];
}  // namespace

const char* tp_banner() { return g_banner; }
int tp_use_count() { return g_use_count.load(); }

int tp_init(uint32_t, uint32_t, const void*, uint32_t, uint32_t, const char*, const char* const*, const char* const*,
            const char* const*, const char* const*, bool) {
    {
        text_stream_t s(g_banner, sizeof g_banner);
        s << "TP" << " has been built on:" << __DATE__ << " at " << __TIME__;
    }
    if (g_use_count.fetch_add(1) + 1 != 1) return 0;
    util_init();
    net_adaptors_t::attach_list();
    build_root_ca_bundle();
    return 0;
}

void tp_uninit() {
    if (g_use_count.fetch_sub(1) != 1) return;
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
    clear_root_ca_bundle_mark();
    util_uninit();
}

int tp_load_verify_locations(const char*, const char*) { return rc::system_failed; }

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
