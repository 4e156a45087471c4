// What the host application uses of the screen-share proxy: a server on the
// host's worker thread whose operations take the proxy's own lock. The proxy
// is asproxy_server (proxy/asproxy_server.h).
#pragma once

#include "common/platform/util/h/ref_count.h"

#include <cstdint>

namespace Orrery {
class IVideoInput;
}
struct vn_server_init;

class if_asproxy_server : public virtual kpl::ref_count_it {
public:
    // Copies the start block up to its cache folder and the name; posts the start.
    virtual bool start(const char* name_utf8, const vn_server_init* init) = 0;
    virtual bool stop() = 0;
    virtual void set_screen_size(int32_t width, int32_t height) = 0;
    // The audio output device of the shared sound.
    virtual void set_value(uint32_t value) = 0;
    // Adds the input to the proxy's video inputs (and to a running stream).
    virtual void add_video_input(Orrery::IVideoInput* input) = 0;
    virtual void remove_video_input(Orrery::IVideoInput* input) = 0;
    // Ends the sharers' sessions; the host hears 107 with the reason.
    virtual void close_connections(int32_t reason) = 0;
    // A message to every sharer.
    virtual void send_to_connections(const uint8_t* data, uint32_t length) = 0;
    // Text settings: 1 the password (parameter '7'), 2 the permit text of a
    // refusal (parameter '=').
    virtual void set_text(int32_t which, const char* text, uint32_t length) = 0;
    // Non-zero: refuse a new peer while one shares.
    virtual void set_flag_byte(uint8_t value) = 0;
    // The key material that seals the channels (a), and a second buffer.
    virtual void set_byte_strings(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) = 0;
    // The welcome data given to every admitted peer.
    virtual void set_data(const uint8_t* data, uint32_t length) = 0;
};
