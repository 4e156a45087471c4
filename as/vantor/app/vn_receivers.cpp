#include "as/vantor/app/vn_receivers.h"

#include <mutex>

namespace {
std::mutex g_lock;
vn_receiver_factory& factory() {
    static vn_receiver_factory f;
    return f;
}
}  // namespace

vn_receiver_factory vn_receivers() {
    std::lock_guard<std::mutex> g(g_lock);
    return factory();
}

void vn_set_receivers(vn_receiver_factory f) {
    std::lock_guard<std::mutex> g(g_lock);
    factory() = std::move(f);
}
