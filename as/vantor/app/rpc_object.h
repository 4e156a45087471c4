// Base of the objects that hold a client-side RPC context handle. The value
// -9999 in the handle word marks a context whose creation failed, so "no
// context yet" (0) and "creation failed" stay apart.
#pragma once

#include "compat/rpc/interface_id.h"

#include <cstdint>

class rpc_object {
public:
    static constexpr intptr_t failed_context = -9999;

    // Not null and not the failure marker.
    bool valid() const { return word_ != 0 && word_ != failed_context; }
    bool failed() const { return word_ == failed_context; }
    // The handle that calls carry and that a successful creating call fills
    // (null when there is none).
    compat::rpc::context_handle* context() { return valid() ? &handle_ : nullptr; }

    // Takes the handle a creating call answered; a null one marks a failure.
    void set_context(const compat::rpc::context_handle& handle) {
        handle_ = handle;
        word_ = handle.is_null() ? failed_context : 1;
    }
    void mark_failed() {
        handle_ = {};
        word_ = failed_context;
    }
    // Forgets the client side of a valid context without a call to the
    // server (the server runs it down when the connection ends); a failed
    // or empty one stays as it is.
    void destroy_context() {
        if (!valid()) return;
        handle_ = {};
        word_ = 0;
    }

private:
    intptr_t word_ = 0;
    compat::rpc::context_handle handle_;
};
