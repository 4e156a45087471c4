// The screen-share proxy's server tests: the base runtime and a worker
// thread like the host's, sockets the test holds in place of the network
// (what the proxy sends is recorded, what the peer says is handed to the
// connection's sink on the worker thread), peers that speak the protocol
// from its tables, and a recording host sink.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "as/vantor/asproxy/proxy/asproxy_server.h"
#include "as/vantor/asproxy/proxy/payload_sealing.h"
#include "tests/as/vantor/asproxy/proxy/proxy_socket_support.h"
#include "as/vantor/server/vn_receiver_services.h"
#include "common/platform/util/h/ref_count.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"

namespace proxy_test {

// One peer connection: command or data, optionally sealed with the key
// material the host gave the server.
class peer {
public:
    peer(worker_thread& thread, asproxy_server* server, bool command, const char* ip = "192.0.2.10",
         uint16_t port = 50000, const std::vector<uint8_t>& key_material = {});
    // Sends a body (sealed when the peer has key material).
    void send(const std::vector<uint8_t>& body);
    void send(const std::string& text) { send(std::vector<uint8_t>(text.begin(), text.end())); }
    // Sends raw bytes, sealed or not, as one packet.
    void send_raw(const std::vector<uint8_t>& bytes);
    // Everything the proxy sent, opened when sealed (a body that does not
    // open reads as "<unopened>").
    std::vector<std::string> received();
    std::string last();
    // The received command words, in order ("negotiate", "welcome", ...).
    std::vector<std::string> commands();
    bool closed() { return socket_->is_closed(); }
    // The peer closes its side.
    void hang_up();
    fake_socket* socket() const { return socket_.get(); }

private:
    worker_thread& thread_;
    kpl::ref_auto_ptr<fake_socket> socket_;
    asproxy_sealing_pair pair_;
};

// The value of an attribute in a body: value_of(body, "bind token") reads the
// value of <ele name="bind token" value="...">, attribute(body, "reason") the
// attribute of the protocol element.
std::string value_of(const std::string& body, const std::string& ele_name);
std::string attribute(const std::string& body, const std::string& name);

// The peer's negotiate: share audio, codecs, as profile and extension version.
std::string negotiate_text(uint32_t share_audio = 0, const std::string& codecs = "", uint32_t ext_ver = 1,
                           int as_profile = 3);

struct host_event {
    uint32_t code, value;
    std::vector<uint8_t> data;
};

class recording_host_sink : public vn_server_sink {
public:
    int32_t on_event(uint32_t code, uint32_t value, uint8_t* data, uint32_t length) override;
    std::vector<host_event> events();
    std::vector<uint32_t> codes();

private:
    std::mutex m_;
    std::vector<host_event> events_;
};

}  // namespace proxy_test
