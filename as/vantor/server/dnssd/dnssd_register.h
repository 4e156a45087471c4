// Registering the receiver's two DNS-SD services (`_raop._tcp` and
// `_airplay._tcp`) with the system's DNS-SD client library, bound by name at
// run time (Avahi's dns_sd compatibility library, "libdns_sd.so.1"). Each
// registration runs a short-lived reply thread that processes results until
// the daemon has answered the registration.
//
// Thread: register and unregister are called on the AirTunes server's
// thread and serialised by one process-wide lock; each reply thread touches
// only its own service reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "as/vantor/server/dnssd/dnssd_txt.h"

// The dns_sd functions the receiver uses (the library's own signatures).
struct dnssd_api {
    using service_ref = void*;
    using reply_fn = void (*)(service_ref, uint32_t flags, int32_t error, const char* name, const char* type,
                              const char* domain, void* context);
    int32_t (*register_service)(service_ref* ref, uint32_t flags, uint32_t interface_index, const char* name,
                                const char* type, const char* domain, const char* host, uint16_t port_network_order,
                                uint16_t txt_length, const void* txt, reply_fn callback, void* context) = nullptr;
    void (*deallocate)(service_ref ref) = nullptr;
    int (*socket_of)(service_ref ref) = nullptr;
    int32_t (*process_result)(service_ref ref) = nullptr;
};

// Result of a call into a library or function that is missing.
constexpr int32_t dnssd_no_library = -65544;

// The library's functions (loaded on first use; entries stay null when the
// library or a function is missing). Tests install their own table.
dnssd_api dnssd_functions();
void dnssd_set_functions(const dnssd_api* api);  // null: back to the library

class dnssd_register {
public:
    enum class service { raop, airplay };
    explicit dnssd_register(service s) : service_(s) {}
    ~dnssd_register() { remove(); }

    // Builds the TXT items, registers (up to 50 attempts, 100 ms apart) and
    // starts the reply thread; true at once when already registered.
    bool add(const dnssd_record& record);
    void remove();
    bool registered() const { return ref_ != nullptr; }
    // The encoded TXT record of the last registration (empty when over 1,024 bytes).
    const std::string& txt() const { return txt_; }
    // Attempts between two 100 ms pauses (tests shorten the pause).
    static void set_retry_pause_ms(int ms);

private:
    void reply_loop(dnssd_api api, void* ref, int stop_fd, std::shared_ptr<std::atomic<bool>> replied);

    service service_;
    void* ref_ = nullptr;
    std::string txt_;
    std::thread reply_thread_;
    int stop_fd_ = -1;
    // Set by the library's answer to the registration.
    std::shared_ptr<std::atomic<bool>> replied_ = std::make_shared<std::atomic<bool>>(false);
};

// The `_raop._tcp` registration (named after the MAC address and the receiver).
class dnssd_at_register : public dnssd_register {
public:
    dnssd_at_register() : dnssd_register(service::raop) {}
};

// The `_airplay._tcp` registration (named after the receiver).
class dnssd_ap_register : public dnssd_register {
public:
    dnssd_ap_register() : dnssd_register(service::airplay) {}
};

// The process's two registrations, one per service type, shared by every
// server that advertises (under the registrations' one lock). Registering a
// service that is registered already answers true and registers nothing.
bool register_raop(const dnssd_record& record);
void unregister_raop();
bool register_airplay(const dnssd_record& record);
void unregister_airplay();
// The encoded TXT record of a service's registration: empty when it is not
// registered or its record is over 1,024 bytes.
std::string get_txt_record(dnssd_register::service s);
