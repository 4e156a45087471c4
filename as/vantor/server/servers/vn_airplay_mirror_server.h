// The legacy mirroring server (TCP 7100). The host creates it and calls its
// stop and drop operations but never starts it, so port 7100 stays closed;
// without a start it holds no listener and no connection.
//
// Thread: the host's server thread; the host's calls are answered at once.
#pragma once

#include "as/vantor/server/vn_receiver_services.h"

class vn_airplay_mirror_server : public if_mirror_server, public kpl::ref_count_t<kpl::atomic_count> {
public:
    explicit vn_airplay_mirror_server(kpl::thread_wrapper_t* thread) : thread_(thread) {}
    void stop() override {}
    // Nothing to close: no connection is ever accepted without a start.
    void drop_connections(int32_t) override {}
    bool has_connections() override { return false; }

private:
    ~vn_airplay_mirror_server() override = default;
    kpl::thread_wrapper_t* thread_;
};
