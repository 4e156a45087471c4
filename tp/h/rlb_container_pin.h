// A listening socket's hold on its network thread's container of reliable
// server ends while it listens on a PKG or RLB endpoint, so that the
// container outlives the server ends that come and go under it.
//
// Threads: pinned and unpinned on the network thread that runs the listener
// (the container is that thread's); the last unpin of an empty container
// destroys it.
#pragma once

namespace kpl {

class svr_socket_container_st;

class svr_container_pin_t {
public:
    // 0; 10 when already pinned.
    int pin();
    // Nothing when not pinned.
    void unpin();
    bool pinned() const { return m_container != nullptr; }

private:
    svr_socket_container_st* m_container = nullptr;
};

}  // namespace kpl
