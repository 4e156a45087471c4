// Decides once whether the system's DNS-SD service can be used; when it
// cannot, runs this program's own mDNS responder, and registrations go to it
// instead of the system's library. The host starts it before any server and
// stops it at its end; a server started without the host starts and stops it
// itself.
//
// Thread: start and stop from the host's (or the server's) thread; the
// responder runs its own thread.
#pragma once

#include <atomic>
#include <memory>

#include "as/vantor/server/dnssd/mdns_responder.h"

// The DNS-SD client library loads and its daemon answers on its socket (the
// probe of the host's is_bonjour_available, which this library cannot link).
bool dnssd_service_available();

class bonjour_service {
public:
    static bonjour_service& instance();
    // Nothing when started; otherwise uses the system service when available,
    // else starts the local responder (in the caller's network namespace).
    void start();
    void stop();
    bool is_started() const { return started_.load(std::memory_order_acquire); }
    // The local responder while it runs, else null.
    mdns_responder* local_responder();

private:
    std::atomic<bool> started_{false};
    std::unique_ptr<mdns_responder> responder_;
};
