/*
 * Plays the remote side of a proxy connection and records what the host is told. A peer hands its
 * fake socket to the server on the worker thread; bodies it sends are sealed if it has keys and go
 * to the connection's sink, and the proxy's answers are read back from the socket's record and
 * opened. The text helpers find values by plain string search, without an XML parser.
 */
#include "tests/as/vantor/asproxy/proxy/proxy_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/socket_options.h"

namespace proxy_test {

namespace {

// Ends the base runtime after the last test.
class runtime_env : public ::testing::Environment {
public:
    void TearDown() override {
        // A run whose tests never started the runtime has nothing to shut down.
        if (runtime_started()) kpl::util_uninit();
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new runtime_env);

}  // namespace

peer::peer(worker_thread& thread, asproxy_server* server, bool command, const char* ip, uint16_t port,
           const std::vector<uint8_t>& key_material)
    : thread_(thread), socket_(new fake_socket(ip, port)) {
    // The pair is made before accept, and its channel kind follows the command flag. Without key
    // material both halves stay unset, and send and received then pass bytes through as they are.
    if (!key_material.empty()) {
        EXPECT_TRUE(asproxy_make_sealing_pair(key_material.data(), key_material.size(),
                                              command ? asproxy_channel_kind::command : asproxy_channel_kind::data,
                                              pair_));
    }
    thread_.run([&] { server->accept(command, socket_.get()); });
}

void peer::send(const std::vector<uint8_t>& body) {
    if (!pair_.sealer) {
        send_raw(body);
        return;
    }
    const uint8_t* out = nullptr;
    size_t n = 0;
    // A failed seal ends send at this point, so nothing reaches the sink.
    ASSERT_TRUE(pair_.sealer->seal(body.data(), body.size(), out, n));
    send_raw(std::vector<uint8_t>(out, out + n));
}

void peer::send_raw(const std::vector<uint8_t>& bytes) {
    deliver(thread_, *socket_, bytes);
}

void peer::hang_up() {
    thread_.run([&] {
        // This tells the sink about the close but does not set the socket's own flag, so closed()
        // still reports whether close() was called on it.
        if (kpl::async_socket_sink_it* sink = socket_->get_sink()) sink->on_close(0, socket_.get());
    });
}

std::vector<std::string> peer::received() {
    std::vector<std::string> out;
    for (const auto& bytes : socket_->sent()) {
        if (!pair_.opener) {
            out.emplace_back(bytes.begin(), bytes.end());
            continue;
        }
        const uint8_t* plain = nullptr;
        size_t n = 0;
        // A packet that fails to open still adds an entry, so positions here match those in
        // sent().
        if (pair_.opener->open(bytes.data(), bytes.size(), plain, n))
            out.emplace_back(reinterpret_cast<const char*>(plain), n);
        else
            out.emplace_back("<unopened>");
    }
    return out;
}

std::string peer::last() {
    const auto all = received();
    return all.empty() ? std::string() : all.back();
}

std::vector<std::string> peer::commands() {
    std::vector<std::string> words;
    for (const std::string& body : received()) words.push_back(attribute(body, "cmd"));
    return words;
}

std::string value_of(const std::string& body, const std::string& ele_name) {
    // The key runs up to the opening quote of the value, so the element must have name first, then
    // value, one space apart. For <ele name="ext ver" value="1"/> the result is 1.
    const std::string key = "<ele name=\"" + ele_name + "\" value=\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + key.size();
    return body.substr(start, body.find('"', start) - start);
}

std::string attribute(const std::string& body, const std::string& name) {
    const size_t end = body.find('>');
    // Cutting at the first '>' keeps attributes of inner elements out of the search.
    const std::string head = body.substr(0, end);
    // The leading space stops a match on the end of a longer attribute name.
    const std::string key = " " + name + "=\"";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + key.size();
    return head.substr(start, head.find('"', start) - start);
}

std::string negotiate_text(uint32_t share_audio, const std::string& codecs, uint32_t ext_ver, int as_profile) {
    std::string text = "<protocol name=\"asp\" ver=\"1\" cmd=\"negotiate\"><ele name=\"share audio\" value=\"" +
                       std::to_string(share_audio) + "\"/><ele name=\"audio codec\" value=\"" + codecs + "\"/>";
    // A negative profile leaves the element out altogether.
    if (as_profile >= 0) text += "<ele name=\"as profile\" value=\"" + std::to_string(as_profile) + "\"/>";
    text += "<ele name=\"ext ver\" value=\"" + std::to_string(ext_ver) + "\"/></protocol>";
    // The terminating NUL becomes part of the string, so it is counted in size() and sent with the
    // body.
    return text + '\0';
}

int32_t recording_host_sink::on_event(uint32_t code, uint32_t value, uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> g(m_);
    host_event e{code, value, {}};
    if (data && length) e.data.assign(data, data + length);
    events_.push_back(std::move(e));
    return 0;
}

std::vector<host_event> recording_host_sink::events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

std::vector<uint32_t> recording_host_sink::codes() {
    std::vector<uint32_t> out;
    // events() takes the lock and returns a copy; holding m_ here as well would deadlock, as
    // std::mutex is not recursive.
    for (const auto& e : events()) out.push_back(e.code);
    return out;
}

}  // namespace proxy_test
