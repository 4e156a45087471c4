/*
 * Registers services through a table of DNS-SD functions that comes from an installed override,
 * the local responder or the system's library, in that order. add() registers and starts a reply
 * thread, which feeds results to the library until on_reply sets the shared flag or remove()
 * signals the eventfd. One lock guards the table and the registrations. The free functions at the
 * end apply this to two process-wide objects.
 */
#include "as/vantor/server/dnssd/dnssd_register.h"

#include "as/vantor/server/dnssd/bonjour_service.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_output.h"
#include "compat/kernel/thread.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

// Not recursive: dnssd_functions() takes it too, so add() and remove() fetch their table before
// locking.
std::mutex g_lock;  // registrations and the function table
bool g_custom = false;
dnssd_api g_api;
std::atomic<int> g_pause_ms{100};

dnssd_api load_library() {
    dnssd_api api;
    void* lib = dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen("libdns_sd.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return api;  // kept loaded for the process once found
    api.register_service = reinterpret_cast<decltype(api.register_service)>(dlsym(lib, "DNSServiceRegister"));
    api.deallocate = reinterpret_cast<decltype(api.deallocate)>(dlsym(lib, "DNSServiceRefDeallocate"));
    api.socket_of = reinterpret_cast<decltype(api.socket_of)>(dlsym(lib, "DNSServiceRefSockFD"));
    api.process_result = reinterpret_cast<decltype(api.process_result)>(dlsym(lib, "DNSServiceProcessResult"));
    return api;
}

// Runs on the reply thread from within process_result, or directly inside add() when
// local_register calls it. An error reply sets the flag too, since it means only that an answer
// has come.
void on_reply(void*, uint32_t flags, int32_t error, const char* name, const char* type, const char* domain,
              void* context) {
    kpl::log_or_stderr(kpl::log_category::airplay, "bonjour register callback: %d, %u, %s, %s, %s", int(error),
                       unsigned(flags), name ? name : "", type ? type : "", domain ? domain : "");
    if (context) static_cast<std::atomic<bool>*>(context)->store(true);
}

// Registrations with this program's own responder (when no DNS-SD daemon runs).
int32_t local_register(void** ref, uint32_t, uint32_t, const char* name, const char* type, const char*, const char*,
                       uint16_t port_net, uint16_t txt_length, const void* txt, dnssd_api::reply_fn callback,
                       void* context) {
    mdns_responder* r = bonjour_service::instance().local_responder();
    if (!r || !name || !type || !ref) return dnssd_no_library;
    mdns_responder::service s;
    s.instance = name;
    s.type = type;
    while (!s.type.empty() && s.type.back() == '.') s.type.pop_back();
    // Back to host order for the responder: 7000 is 0x1b58, arrives as 0x581b and is swapped to
    // 0x1b58 again.
    s.port = uint16_t((port_net >> 8) | (port_net << 8));
    if (txt && txt_length) s.txt.assign(static_cast<const char*>(txt), txt_length);
    // The responder's id travels in the pointer-sized reference, and local_deallocate turns it
    // back. registered() compares the reference with null, so this relies on ids other than 0.
    const int id = r->add(s);
    *ref = reinterpret_cast<void*>(intptr_t(id));
    // No daemon will answer later, so the reply is given at once, before add() starts its thread.
    if (callback) callback(*ref, 0, 0, name, type, "local.", context);
    return 0;
}

void local_deallocate(void* ref) {
    if (mdns_responder* r = bonjour_service::instance().local_responder()) r->remove(int(intptr_t(ref)));
}

// A negative descriptor makes reply_loop return at once, as there are no results to process.
int local_socket(void*) { return -1; }

}  // namespace

dnssd_api dnssd_functions() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_custom) {
        // Asked on every call, so the choice follows the responder's start and stop, while the
        // library below is loaded only once.
        if (bonjour_service::instance().local_responder()) {
            dnssd_api local;
            local.register_service = local_register;
            local.deallocate = local_deallocate;
            local.socket_of = local_socket;
            return local;
        }
        static const dnssd_api library = load_library();
        return library;
    }
    return g_api;
}

void dnssd_set_functions(const dnssd_api* api) {
    std::lock_guard<std::mutex> g(g_lock);
    g_custom = api != nullptr;
    // Copied, so the caller's table need not outlive the call.
    if (api) g_api = *api;
}

void dnssd_register::set_retry_pause_ms(int ms) { g_pause_ms.store(ms); }

bool dnssd_register::add(const dnssd_record& record) {
    const dnssd_api api = dnssd_functions();
    std::lock_guard<std::mutex> g(g_lock);
    // The new record is not looked at here. To change the name, port or TXT items, remove the
    // registration first.
    if (ref_) return true;
    const bool raop = service_ == service::raop;
    const dnssd_txt_items items = raop ? raop_txt_items(record) : airplay_txt_items(record);
    txt_ = encode_txt(items);
    const std::string name = raop ? raop_service_name(record) : record.name;
    // Each registration gets a fresh flag, so an earlier answer cannot end the new reply loop
    // before its own has come.
    replied_ = std::make_shared<std::atomic<bool>>(false);
    const char* type = raop ? "_raop._tcp" : "_airplay._tcp";
    const uint16_t port_net = uint16_t((record.port >> 8) | (record.port << 8));
    int32_t result = dnssd_no_library;
    void* ref = nullptr;
    // The lock is held through the pauses. At the default 100 ms, 50 failed attempts keep remove()
    // and get_txt_record() waiting for about 5 seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        result = api.register_service
                     ? api.register_service(&ref, 0, 0, name.c_str(), type, nullptr, nullptr, port_net,
                                            uint16_t(txt_.size()), txt_.data(), on_reply, replied_.get())
                     : dnssd_no_library;
        if (result == 0) break;
        ref = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
    }
    if (raop)
        kpl::log_or_stderr(kpl::log_category::airplay, "register at service: %d name: %s", int(result), name.c_str());
    else
        kpl::log_or_stderr(kpl::log_category::airplay, "register ap service: %d Mac address: %s", int(result),
                           record.mac_colons.c_str());
    if (result != 0) {
        if (ref && api.deallocate) api.deallocate(ref);
        return false;
    }
    ref_ = ref;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // The thread works on copies of the table, reference, descriptor and flag, so it needs no
    // lock. It must not take g_lock, because remove() joins it while holding that lock.
    reply_thread_ =
        std::thread([this, api, ref, fd = stop_fd_, replied = replied_] { reply_loop(api, ref, fd, replied); });
    return true;
}

void dnssd_register::reply_loop(dnssd_api api, void* ref, int stop_fd, std::shared_ptr<std::atomic<bool>> replied) {
    compat::set_current_thread_name("bonjour thread");
    const int fd = api.socket_of ? api.socket_of(ref) : -1;
    if (fd < 0 || stop_fd < 0 || !api.process_result) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Results are processed until the registration's answer has come: some
    // libraries (Avahi's compatibility layer) move a registration on only
    // while the application processes results.
    while (!replied->load()) {
        // Waits without a time limit, so remove() depends on the eventfd to end it. The stop
        // signal is checked before the results, so it wins when both are ready.
        if (poll(fds, 2, -1) < 0) return;
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            if (api.process_result(ref) != 0) return;
            continue;
        }
        // Without this return, a closed connection would make poll come back at once, again and
        // again.
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    }
}

// Does nothing harmful when nothing is registered, as in the destructor. The table is fetched
// anew, so it must still be the one add() used: once the local responder has stopped, its id would
// go to the library's deallocate as if it were a service reference.
void dnssd_register::remove() {
    const dnssd_api api = dnssd_functions();
    std::lock_guard<std::mutex> g(g_lock);
    if (stop_fd_ >= 0) {
        const uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) < 0) {
        }
    }
    // Joined before the descriptor is closed and the reference released, since the thread may
    // still be using both.
    if (reply_thread_.joinable()) reply_thread_.join();
    if (stop_fd_ >= 0) close(stop_fd_);
    stop_fd_ = -1;
    if (ref_ && api.deallocate) api.deallocate(ref_);
    ref_ = nullptr;
}

namespace {

// Made on first use and kept for the process: the reply threads and the
// library may still be in use while static objects are destroyed at exit.
dnssd_register& process_registration(dnssd_register::service s) {
    static dnssd_register* raop = new dnssd_at_register;
    static dnssd_register* airplay = new dnssd_ap_register;
    return s == dnssd_register::service::raop ? *raop : *airplay;
}

}  // namespace

bool register_raop(const dnssd_record& record) {
    return process_registration(dnssd_register::service::raop).add(record);
}

void unregister_raop() { process_registration(dnssd_register::service::raop).remove(); }

bool register_airplay(const dnssd_record& record) {
    return process_registration(dnssd_register::service::airplay).add(record);
}

void unregister_airplay() { process_registration(dnssd_register::service::airplay).remove(); }

std::string get_txt_record(dnssd_register::service s) {
    dnssd_register& r = process_registration(s);
    // Held while the string is copied, because add() may be rewriting it. The text outlasts
    // remove(), hence the test of registered().
    std::lock_guard<std::mutex> g(g_lock);
    return r.registered() ? r.txt() : std::string();
}
