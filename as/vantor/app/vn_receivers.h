// Where the host object gets its receivers from: the AirTunes server, the
// mirroring server and the screen-share proxy on a worker thread, and the
// process-wide AirPlay protocol registry. Until the receivers are linked in,
// every creator answers null and sharing cannot start; tests install doubles.
#pragma once

#include "as/vantor/asproxy/asproxy_services.h"
#include "as/vantor/server/vn_receiver_services.h"

#include <cstdint>
#include <functional>

struct vn_receiver_factory {
    std::function<kpl::ref_auto_ptr<if_airtune_server>(kpl::thread_wrapper_t*)> airtune;
    std::function<kpl::ref_auto_ptr<if_mirror_server>(kpl::thread_wrapper_t*)> mirror;
    std::function<kpl::ref_auto_ptr<if_asproxy_server>(kpl::thread_wrapper_t*)> asproxy;
    std::function<if_server_protocol*()> protocol;
};

// A copy of the installed factory.
vn_receiver_factory vn_receivers();
void vn_set_receivers(vn_receiver_factory factory);

// The picture the player shows for a notification packet (type 4097): the
// program's "JPG" resource 200, read when the player first needs it. Made
// part of the receivers; tests install it on its own.
inline constexpr uint32_t vn_notice_picture_id = 200;
void vn_install_notice_picture();
