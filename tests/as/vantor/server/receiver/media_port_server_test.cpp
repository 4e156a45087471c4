// The per-session media server on loopback: where an opening puts its five
// ports (base plus a random offset below 10,000, the base advancing by 5 and
// wrapping above 20,000), that a port another socket holds moves the opening
// to another offset before it answers, and what media arriving on them do while a session
// is paused, after it resumes and without a handler to take them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "as/vantor/server/servers/vn_av_server.h"
#include "tests/as/vantor/server/receiver/raw_peer_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"

namespace {

using receiver_test::host_event;
using receiver_test::server_thread;

// A UDP socket on 127.0.0.1 that sends single datagrams to loopback ports.
class udp_peer {
public:
    udp_peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~udp_peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;
    bool send(uint16_t port, const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(bytes.size());
    }

private:
    int fd_;
};

// A socket of another program holding one port of 127.0.0.1.
class port_holder {
public:
    port_holder(uint16_t port, bool tcp) : fd_(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!tcp || ::listen(fd_, 4) == 0);
    }
    ~port_holder() {
        if (fd_ >= 0) ::close(fd_);
    }
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// Whether a UDP port of 127.0.0.1 is bound by someone: a bind of our own fails.
bool udp_port_bound(uint16_t port) {
    port_holder probe(port, false);
    return !probe.held();
}

class MediaPortServer : public ::testing::Test {
protected:
    void SetUp() override {
        saved_base_ = vn_av_server::port_base();
        thread.run([&] {
            media = std::make_unique<vn_av_server>([this](uint32_t code, uint32_t type) {
                std::lock_guard<std::mutex> g(events_lock_);
                events_.push_back({code, type});
            });
        });
    }
    void TearDown() override {
        thread.run([&] {
            for (auto& s : slots) s->close();
            media.reset();
        });
        thread.run([] {});
        vn_av_server::set_port_base(saved_base_);
    }
    // Opens one more set of media ports on 127.0.0.1; its index, or -1.
    int open() {
        bool ok = false;
        slots.emplace_back(std::make_unique<vn_media_ports>());
        vn_media_ports& s = *slots.back();
        thread.run([&] { ok = media->open_media_ports(s, "127.0.0.1", ""); });
        return ok ? int(slots.size() - 1) : -1;
    }
    const air_media_ports& ports(int i) const { return slots[size_t(i)]->ports; }
    template <class T>
    T on_thread(const std::function<T()>& fn) {
        T value{};
        thread.run([&] { value = fn(); });
        return value;
    }
    std::vector<uint32_t> codes() {
        std::lock_guard<std::mutex> g(events_lock_);
        std::vector<uint32_t> out;
        for (const auto& e : events_) out.push_back(e.code);
        return out;
    }
    size_t connections() {
        return on_thread<size_t>([&] { return media->connection_count(); });
    }
    // Waits until the media server holds `n` connections (a new datagram
    // peer or TCP peer counts once its first bytes or its accept came in).
    bool wait_connections(size_t n, int ms = 10000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (connections() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return connections() == n;
    }
    // Sends a datagram from `peer` until the server holds `n` connections:
    // the ports bind on the socket layer's thread a moment after the opening.
    bool send_until_connections(const udp_peer& peer, uint16_t port, size_t n) {
        for (int i = 0; i < 400; ++i) {
            if (!peer.send(port, "\x80\x60 media")) return false;
            if (wait_connections(n, 25)) return true;
        }
        return false;
    }
    // Every port of an opening takes peers at once (no retries): the opening
    // answered only once each was bound. Each TCP port accepts (the
    // connection is counted, then closed); each UDP port is bound (a bind of
    // ours fails) and a datagram from `peer` becomes a connection.
    void expect_listening_now(const air_media_ports& p, const udp_peer& peer, size_t& expected,
                              const std::string& label) {
        for (uint32_t tcp : {p.control, p.mirror_data, p.event}) {
            const int fd = receiver_test::connect_from("127.0.0.1", uint16_t(tcp));
            EXPECT_GE(fd, 0) << label << ": announced TCP port " << tcp << " does not listen";
            if (fd < 0) continue;
            EXPECT_TRUE(wait_connections(++expected)) << label << ": TCP port " << tcp;
            ::close(fd);
            EXPECT_TRUE(wait_connections(--expected)) << label << ": TCP port " << tcp;
        }
        for (uint32_t udp : {p.audio_data, p.control, p.timing}) {
            EXPECT_TRUE(udp_port_bound(uint16_t(udp))) << label << ": announced UDP port " << udp << " is not bound";
            EXPECT_TRUE(peer.send(uint16_t(udp), "\x80\x60 media"));
            EXPECT_TRUE(wait_connections(++expected)) << label << ": UDP port " << udp;
        }
    }
    bool wait_codes(const std::vector<uint32_t>& want, int ms = 10000) {
        for (int i = 0; i < ms / 5 && codes() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return codes() == want;
    }

    server_thread thread;
    std::unique_ptr<vn_av_server> media;
    std::vector<std::unique_ptr<vn_media_ports>> slots;

private:
    int32_t saved_base_ = 0;
    std::mutex events_lock_;
    std::vector<host_event> events_;
};

TEST(MediaPortBase, AdvancesByFiveAndWrapsAboveTwentyThousand) {
    const struct {
        int32_t base, next;
    } cases[] = {{7200, 7205}, {7205, 7210}, {12345, 12350}, {19990, 19995}, {19995, 20000}, {19996, 7200},
                 {19999, 7200}, {20000, 7200}};
    for (const auto& c : cases) EXPECT_EQ(vn_av_server::next_port_base(c.base), c.next) << c.base;
}

// Where an opening's first port lies: base + offset (offset below 10,000),
// folded into the firewall's 7200-17210 so that all five ports are inside.
TEST(MediaPortRange, OpeningsStayInsideTheFirewallRange) {
    const struct {
        int32_t base;
        uint32_t r;
        uint16_t first;
    } cases[] = {{7200, 0, 7200},     {7200, 9999, 17199}, {7205, 9999, 17204}, {7207, 9999, 17206},
                 {7208, 9999, 7200},  {12000, 0, 12000},   {12000, 5206, 17206}, {12000, 5207, 7200},
                 {20000, 0, 9993},    {20000, 9999, 9985},  {19995, 10000, 9988}};
    for (const auto& c : cases) {
        const uint16_t b = vn_av_server::first_media_port(c.base, c.r);
        EXPECT_EQ(b, c.first) << c.base << " + " << c.r;
        EXPECT_GE(b, 7200);
        EXPECT_LE(b + 4, vn_av_server::last_media_port);
    }
}

// Each opening places its ports at base + offset (offset below 10,000) in the
// order audio data, control, timing, mirroring, event, and moves the base on;
// once it answers, the TCP ports accept and the UDP ports take datagrams.
TEST_F(MediaPortServer, OpeningsFollowTheBaseAndListen) {
    const struct {
        int32_t base_before, base_after;
    } openings[] = {{7200, 7205}, {7205, 7210}, {19998, 7200}, {7200, 7205}};
    vn_av_server::set_port_base(7200);
    size_t expected_connections = 0;
    udp_peer peer;
    for (const auto& o : openings) {
        vn_av_server::set_port_base(o.base_before);
        const int i = open();
        ASSERT_GE(i, 0) << o.base_before;
        EXPECT_EQ(vn_av_server::port_base(), o.base_after);
        const air_media_ports& p = ports(i);
        const uint32_t b = p.audio_data;
        EXPECT_GE(b, 7200u);
        EXPECT_LE(b + 4, 17210u);
        EXPECT_EQ(p.control, b + 1);
        EXPECT_EQ(p.timing, b + 2);
        EXPECT_EQ(p.mirror_data, b + 3);
        EXPECT_EQ(p.event, b + 4);
        expect_listening_now(p, peer, expected_connections, std::to_string(o.base_before));
    }
    EXPECT_TRUE(codes().empty()) << "media of no session announce nothing";
}

// A port of the first offset drawn, held by another socket: the opening binds
// on the socket layer's thread, learns that the port is taken before it
// answers, and moves to the next offset drawn; every port it announces
// listens at once (no retries), and the base advances once.
TEST_F(MediaPortServer, APortHeldByAnotherSocketMovesTheOpeningToAnotherOffset) {
    const struct {
        const char* name;
        uint16_t delta;  // from the opening's first port
        bool tcp;
    } held[] = {{"audio data", 0, false}, {"audio control (TCP)", 1, true}, {"audio control (UDP)", 1, false},
                {"timing", 2, false},     {"mirroring", 3, true},           {"event", 4, true}};
    constexpr int32_t base = 7200;
    uint32_t next_r = 1000;
    udp_peer peer;
    size_t expected_connections = 0;
    for (const auto& h : held) {
        // Two offsets whose ports nobody else on the machine holds.
        uint32_t r1 = 0, r2 = 0;
        std::unique_ptr<port_holder> holder;
        for (; next_r < 9000 && !holder; next_r += 37) {
            const uint16_t b = vn_av_server::first_media_port(base, next_r);
            auto candidate = std::make_unique<port_holder>(uint16_t(b + h.delta), h.tcp);
            if (candidate->held()) {
                holder = std::move(candidate);
                r1 = next_r;
            }
        }
        ASSERT_TRUE(holder) << h.name << ": no port of loopback free to hold";
        r2 = next_r + 500;
        next_r += 1000;
        int draws = 0;
        thread.run([&] {
            media->set_offset_source([&, r1, r2](uint32_t& r) {
                r = draws++ == 0 ? r1 : r2;
                return true;
            });
        });
        vn_av_server::set_port_base(base);
        const int i = open();
        ASSERT_GE(i, 0) << h.name;
        EXPECT_EQ(draws, 2) << h.name;
        EXPECT_EQ(vn_av_server::port_base(), base + vn_av_server::port_base_step) << h.name;
        const air_media_ports& p = ports(i);
        EXPECT_EQ(p.audio_data, vn_av_server::first_media_port(base, r2)) << h.name;
        expect_listening_now(p, peer, expected_connections, h.name);
    }
}

// Every offset drawn is taken: the opening gives up after its attempts and
// leaves none of the other ports of the taken offset listening.
TEST_F(MediaPortServer, AnOpeningWhoseEveryOffsetIsTakenFailsAndLeavesNothingOpen) {
    constexpr int32_t base = 7200;
    uint32_t r = 3000;
    std::unique_ptr<port_holder> holder;
    for (; r < 9000 && !holder; r += 41) {
        auto candidate = std::make_unique<port_holder>(uint16_t(vn_av_server::first_media_port(base, r) + 3), true);
        if (candidate->held()) holder = std::move(candidate);
    }
    ASSERT_TRUE(holder) << "no port of loopback free to hold";
    r -= 41;
    const uint16_t b = vn_av_server::first_media_port(base, r);
    int draws = 0;
    thread.run([&] {
        media->set_offset_source([&, r](uint32_t& out) {
            ++draws;
            out = r;
            return true;
        });
    });
    vn_av_server::set_port_base(base);
    EXPECT_LT(open(), 0);
    EXPECT_EQ(draws, vn_av_server::max_open_attempts);
    thread.run([] {});
    for (uint16_t tcp : {uint16_t(b + 1), uint16_t(b + 4)}) {
        const int fd = receiver_test::connect_from("127.0.0.1", tcp);
        EXPECT_LT(fd, 0) << "TCP port " << tcp << " of a failed opening listens";
        if (fd >= 0) ::close(fd);
    }
    for (uint16_t udp : {b, uint16_t(b + 1), uint16_t(b + 2)}) {
        bool free_again = false;
        // Closing a listener is carried to the socket layer's thread.
        for (int k = 0; k < 400 && !free_again; ++k) {
            free_again = !udp_port_bound(udp);
            if (!free_again) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(free_again) << "UDP port " << udp << " of a failed opening stays bound";
    }
}

// Pause and resume as the control server drives them: while paused, audio
// data and mirroring are not taken, audio control is; once resumed, the first
// media taken tell the host that media flow again (110), once.
TEST_F(MediaPortServer, PauseHoldsDataAndMirroringAndTheResumeIsAnnouncedOnce) {
    const int i = open();
    ASSERT_GE(i, 0);
    const air_media_ports p = ports(i);
    static const int session_key = 0;  // a control connection without a handler: media are dropped
    ASSERT_TRUE(on_thread<bool>([&] { return media->set_session(&session_key, p); }));
    EXPECT_FALSE(on_thread<bool>([&] { return media->set_session(&session_key, p); })) << "already the session";
    thread.run([&] {
        media->set_paused(true);
        media->set_pause_announced(true);
    });

    udp_peer data, control;
    ASSERT_TRUE(send_until_connections(data, uint16_t(p.audio_data), 1));
    int mirror = -1;
    for (int attempt = 0; attempt < 400 && mirror < 0; ++attempt) {
        mirror = receiver_test::connect_from("127.0.0.1", uint16_t(p.mirror_data));
        if (mirror < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(mirror, 0);
    ASSERT_TRUE(wait_connections(2));
    const std::string frame(128, '\x11');
    ASSERT_EQ(::send(mirror, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    // The mirroring bytes and a second datagram have come in when a datagram
    // sent after them from a new peer has.
    ASSERT_TRUE(data.send(uint16_t(p.audio_data), "more"));
    udp_peer marker;
    ASSERT_TRUE(send_until_connections(marker, uint16_t(p.timing), 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(on_thread<bool>([&] { return media->audio_active(); })) << "audio data taken while paused";
    EXPECT_FALSE(on_thread<bool>([&] { return media->mirror_active(); })) << "mirroring taken while paused";
    EXPECT_TRUE(codes().empty());

    // Audio control goes on while paused and turns the sound on (once).
    ASSERT_TRUE(send_until_connections(control, uint16_t(p.control), 4));
    ASSERT_TRUE(control.send(uint16_t(p.control), "again"));
    ASSERT_TRUE(wait_codes({101}));
    // Every datagram sent so far has been taken before the resume: a marker
    // from a new peer comes in after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    udp_peer second_marker;
    ASSERT_TRUE(send_until_connections(second_marker, uint16_t(p.timing), 5));
    EXPECT_TRUE(on_thread<bool>([&] { return media->audio_active(); }));
    EXPECT_TRUE(on_thread<bool>([&] { return media->pause_announced(); })) << "still paused: nothing resumed";

    // The resume itself says nothing; the first media afterwards do.
    thread.run([&] { media->set_paused(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{101}));
    ASSERT_TRUE(data.send(uint16_t(p.audio_data), "after the resume"));
    ASSERT_TRUE(wait_codes({101, 110}));
    EXPECT_FALSE(on_thread<bool>([&] { return media->pause_announced(); }));
    ASSERT_EQ(::send(mirror, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_TRUE(wait_codes({101, 110, 103}));
    ASSERT_TRUE(data.send(uint16_t(p.audio_data), "and more"));
    ASSERT_EQ(::send(mirror, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{101, 110, 103})) << "each stream and the resume are told once";

    // A later pause can be announced again: the flag was cleared.
    thread.run([&] {
        media->set_paused(true);
        media->set_pause_announced(true);
    });
    ASSERT_TRUE(control.send(uint16_t(p.control), "sync"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread.run([&] { media->set_paused(false); });
    ASSERT_TRUE(control.send(uint16_t(p.control), "sync after the resume"));
    ASSERT_TRUE(wait_codes({101, 110, 103, 110}));
    ::close(mirror);
}

// Each peer accepted on a media port is a connection of its own, kept by
// its socket and the server's table: a second peer on the same port does not
// take the first one's place, both deliver, and either closing leaves the
// other.
TEST_F(MediaPortServer, TwoPeersOnOnePortAreBothServed) {
    const int i = open();
    ASSERT_GE(i, 0);
    const air_media_ports p = ports(i);
    static const int session_key = 0;
    ASSERT_TRUE(on_thread<bool>([&] { return media->set_session(&session_key, p); }));
    int first = -1;
    for (int attempt = 0; attempt < 400 && first < 0; ++attempt) {
        first = receiver_test::connect_from("127.0.0.1", uint16_t(p.mirror_data));
        if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(first, 0);
    const int second = receiver_test::connect_from("127.0.0.1", uint16_t(p.mirror_data));
    ASSERT_GE(second, 0);
    ASSERT_TRUE(wait_connections(2));
    const std::string frame(64, '\x22');
    ASSERT_EQ(::send(first, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_TRUE(wait_codes({103}));  // the first peer's bytes start the mirroring stream
    thread.run([&] { media->set_mirror_active(false); });
    ::close(first);
    ASSERT_TRUE(wait_connections(1));
    // The second peer, accepted after the first, still delivers.
    ASSERT_EQ(::send(second, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_TRUE(wait_codes({103, 103}));
    ::close(second);
    ASSERT_TRUE(wait_connections(0));
}

// Closing all media connections, stopping, and a new session: connections
// close, the streams and the announced pause are cleared; a pause itself
// survives a stop and is lifted by the next session.
TEST_F(MediaPortServer, CloseAllStopAndANewSession) {
    const int i = open();
    ASSERT_GE(i, 0);
    const air_media_ports p = ports(i);
    static const int first = 0, second = 0;
    ASSERT_TRUE(on_thread<bool>([&] { return media->set_session(&first, p); }));

    auto connect_mirror = [&] {
        int fd = -1;
        for (int attempt = 0; attempt < 400 && fd < 0; ++attempt) {
            fd = receiver_test::connect_from("127.0.0.1", uint16_t(p.mirror_data));
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fd;
    };
    const std::string frame(64, '\x22');
    const struct {
        const char* name;
        std::function<void()> end;
        bool session_kept;
        std::vector<uint32_t> told;
    } ends[] = {
        {"close all", [&] { media->close_all(); }, true, {103, 101}},
        {"stop", [&] { media->stop(); }, false, {103, 101, 121}},
    };
    udp_peer audio;
    size_t told_before = 0;
    for (const auto& e : ends) {
        if (!on_thread<bool>([&] { return media->has_session(); })) {
            ASSERT_TRUE(on_thread<bool>([&] { return media->set_session(&first, p); }));
        }
        const int fd = connect_mirror();
        ASSERT_GE(fd, 0) << e.name;
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        for (int k = 0; k < 2000 && codes().size() < told_before + 1; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(audio.send(uint16_t(p.audio_data), "audio"));
        for (int k = 0; k < 2000 && codes().size() < told_before + 2; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        thread.run([&] {
            media->set_paused(true);
            media->set_pause_announced(true);
            e.end();
        });
        EXPECT_TRUE(receiver_test::closed_by_receiver(fd, 5000)) << e.name;
        EXPECT_EQ(connections(), 0u) << e.name;
        EXPECT_FALSE(on_thread<bool>([&] { return media->audio_active(); })) << e.name;
        EXPECT_FALSE(on_thread<bool>([&] { return media->mirror_active(); })) << e.name;
        EXPECT_FALSE(on_thread<bool>([&] { return media->pause_announced(); })) << e.name;
        EXPECT_TRUE(on_thread<bool>([&] { return media->paused(); })) << e.name;
        EXPECT_EQ(on_thread<bool>([&] { return media->has_session(); }), e.session_kept) << e.name;
        const auto got = codes();
        ASSERT_EQ(got.size(), told_before + e.told.size()) << e.name;
        EXPECT_EQ(std::vector<uint32_t>(got.begin() + long(told_before), got.end()), e.told) << e.name;
        told_before = got.size();
        ::close(fd);
        thread.run([&] { media->set_paused(false); });
    }

    // A new session closes the media connections of the one before and lifts its pause.
    ASSERT_TRUE(on_thread<bool>([&] { return media->set_session(&first, p); }));
    const int fd = connect_mirror();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_connections(1));
    thread.run([&] { media->set_paused(true); });
    ASSERT_TRUE(on_thread<bool>([&] { return media->set_session(&second, p); }));
    EXPECT_TRUE(receiver_test::closed_by_receiver(fd, 5000));
    EXPECT_FALSE(on_thread<bool>([&] { return media->paused(); }));
    EXPECT_EQ(on_thread<const void*>([&] { return media->session(); }), &second);
    ::close(fd);
}

}  // namespace
