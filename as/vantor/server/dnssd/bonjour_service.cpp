/*
 * Probes for the system's DNS-SD daemon and runs a local mDNS responder when it does not answer.
 * start() sets started_ last, with release order, so a thread that sees it through
 * local_responder() also sees responder_. A null local_responder() sends registrations to the
 * system's library. Registrations made with the local responder have to be removed before stop(),
 * which destroys it.
 */
#include "as/vantor/server/dnssd/bonjour_service.h"

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_output.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool dnssd_service_available() {
    // Takes the library if it is already in the process, and loads it otherwise. The handle is not
    // closed, so the library stays loaded.
    void* lib = dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/run/avahi-daemon/socket", sizeof addr.sun_path - 1);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return up;
}

bonjour_service& bonjour_service::instance() {
    static bonjour_service service;
    return service;
}

void bonjour_service::start() {
    if (is_started()) return;
    if (dnssd_service_available()) {
        kpl::log_or_stderr(kpl::log_category::airplay, "bonjour service is running.");
        started_.store(true, std::memory_order_release);
        return;
    }
    kpl::log_or_stderr(kpl::log_category::airplay, "bonjour service is not running.");
    auto responder = std::make_unique<mdns_responder>();
    // On failure started_ stays false, so a later start() probes again.
    if (!responder->start()) return;
    kpl::log_or_stderr(kpl::log_category::airplay, "start own bonjour server");
    responder_ = std::move(responder);
    started_.store(true, std::memory_order_release);
}

void bonjour_service::stop() {
    if (!is_started()) return;
    // Cleared before the responder goes, so new callers of local_responder() get null.
    started_.store(false, std::memory_order_release);
    if (responder_) {
        kpl::log_or_stderr(kpl::log_category::airplay, "stop own bonjour server");
        responder_->stop();
        responder_.reset();
    }
}

mdns_responder* bonjour_service::local_responder() { return is_started() ? responder_.get() : nullptr; }
