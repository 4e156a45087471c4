// Guessing the receiver's password (the host's 4-digit PIN) with Digest over
// RTSP on loopback, from one address and from 300 (127.0.x.y source
// addresses), on a test clock the guesser advances by each Retry-After it is
// given: how many guesses get checked per second of that clock, and whether
// the sender that knows the PIN still gets in. PIN pairing guesses from many
// addresses draw on the same budget (pin_guessers.py).
#include "as/vantor/server/servers/vn_airtune_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "compat/clock/clock.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/python.h"

namespace {

using receiver_test::recording_host_sink;
using receiver_test::server_thread;

constexpr char kPin[] = "4321";

std::string md5_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
}

// The quoted value of `name="..."` in a header line, empty when absent.
std::string quoted(const std::string& text, const std::string& name) {
    const size_t at = text.find(name + "=\"");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 2;
    const size_t to = text.find('"', from);
    return to == std::string::npos ? std::string() : text.substr(from, to - from);
}

// The status code of an answer ("RTSP/1.0 401 ..." or "HTTP/1.1 401 ..."), 0 when none.
int status_of(const std::string& answer) {
    const size_t space = answer.find(' ');
    return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

// One RTSP connection from a chosen loopback source address.
class sourced_connection {
public:
    sourced_connection(const std::string& source, uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            error_ = errno;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    ~sourced_connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    sourced_connection(const sourced_connection&) = delete;
    sourced_connection& operator=(const sourced_connection&) = delete;
    bool connected() const { return fd_ >= 0; }
    int error() const { return error_; }

    // Sends the request and reads its answer's head (the answers here have
    // no body); empty when none comes within 10 s: a hang.
    std::string exchange(const std::string& request) {
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return {};
        std::string in;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (in.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return {};
            char buf[2048];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            in.append(buf, size_t(n));
        }
        return in;
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

enum class answer { checked_wrong, throttled, accepted, other };

struct guess_result {
    answer kind = answer::other;
    uint64_t retry_after_s = 0;
    std::string text;
};

class PasswordGuessing : public ::testing::Test {
protected:
    void SetUp() override {
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(kPin, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    }
    void TearDown() override {
        receiver_test::stop_server(thread, server);
    }

    // One guess on a fresh connection from `source`: the challenge, then the
    // Digest answer computed for `pin` under a user name of its own.
    guess_result guess(const std::string& source, const std::string& pin, int serial) {
        guess_result r;
        sourced_connection c(source, server->listen_port());
        EXPECT_TRUE(c.connected()) << source << ": " << std::strerror(c.error());
        const std::string challenge = c.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        EXPECT_EQ(status_of(challenge), 401) << challenge;
        const std::string realm = quoted(challenge, "realm"), nonce = quoted(challenge, "nonce");
        EXPECT_FALSE(nonce.empty()) << challenge;
        const std::string user = "guesser" + std::to_string(serial);
        const std::string ha1 = md5_hex(user + ":" + realm + ":" + pin);
        const std::string response = md5_hex(ha1 + ":" + nonce + ":" + md5_hex("OPTIONS:*"));
        r.text = c.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Digest username=\"" + user +
                            "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"*\", response=\"" + response +
                            "\"\r\n\r\n");
        const int status = status_of(r.text);
        if (status == 401) r.kind = answer::checked_wrong;
        if (status == 200) r.kind = answer::accepted;
        if (status == 503) {
            r.kind = answer::throttled;
            const size_t at = r.text.find("\r\nRetry-After: ");
            if (at != std::string::npos) r.retry_after_s = std::strtoull(r.text.c_str() + at + 15, nullptr, 10);
        }
        return r;
    }

    // Guesses wrong PINs from the addresses in turn for `span_ms` of the test
    // clock, waiting out each Retry-After; the number of guesses checked
    // (stopping at 2,000: far more than any budget lets through).
    uint64_t guess_for(const std::vector<std::string>& sources, uint64_t span_ms) {
        const uint64_t end = clock.monotonic_ms() + span_ms;
        uint64_t checked = 0;
        for (int serial = 0; clock.monotonic_ms() < end && checked < 2000; ++serial) {
            const std::string& source = sources[size_t(serial) % sources.size()];
            char pin[8];
            std::snprintf(pin, sizeof pin, "%04d", serial % 10000 == 4321 ? 0 : serial % 10000);
            const guess_result r = guess(source, pin, serial);
            if (r.kind == answer::checked_wrong) {
                ++checked;
            } else {
                EXPECT_EQ(int(r.kind), int(answer::throttled)) << "every guess is answered: " << r.text;
                if (r.kind != answer::throttled) return checked;
                EXPECT_GT(r.retry_after_s, 0u) << r.text;
                clock.advance_ms(std::max<uint64_t>(r.retry_after_s, 1) * 1000);
            }
        }
        return checked;
    }

    // A wrong guess from `source`, waiting out Retry-After until one is checked.
    void guess_until_checked(const std::string& source) {
        guess_result last;
        for (int i = 0; i < 3 && last.kind != answer::checked_wrong; ++i) {
            last = guess(source, "0000", 1);
            if (last.kind == answer::throttled) clock.advance_ms(last.retry_after_s * 1000);
        }
        ASSERT_EQ(int(last.kind), int(answer::checked_wrong)) << last.text;
    }

    static std::vector<std::string> loopback_sources(size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i)
        out.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
        return out;
    }

    compat::manual_clock clock{compat::monotonic_ms()};
    compat::scoped_clock_source installed{clock};
    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
};

constexpr uint64_t kHourMs = 3600 * 1000;
constexpr double kTwoDaysS = 2 * 24 * 3600.0;

TEST_F(PasswordGuessing, OneAddressGuessesSlowly) {
    EXPECT_EQ(int(guess("127.0.9.9", kPin, 0).kind), int(answer::accepted)) << "the PIN is accepted at once";
    const uint64_t checked = guess_for(loopback_sources(1), kHourMs);
    ASSERT_GT(checked, 0u);
    const double per_second = double(checked) / (kHourMs / 1000.0);
    EXPECT_GT(10000 / per_second, kTwoDaysS) << checked << " guesses checked in an hour";
    RecordProperty("checked_per_hour", int(checked));
    // Right after its next checked guess the guessing address waits, even
    // with the PIN; the sender elsewhere that knows the PIN does not.
    guess_until_checked("127.0.1.1");
    EXPECT_EQ(int(guess("127.0.1.1", kPin, 1).kind), int(answer::throttled));
    EXPECT_EQ(int(guess("127.0.9.8", kPin, 2).kind), int(answer::accepted));
}

TEST_F(PasswordGuessing, ThreeHundredAddressesGuessNoFaster) {
    const uint64_t checked = guess_for(loopback_sources(300), kHourMs);
    ASSERT_GT(checked, 0u);
    const double per_second = double(checked) / (kHourMs / 1000.0);
    EXPECT_GT(10000 / per_second, kTwoDaysS) << checked << " guesses checked in an hour";
    RecordProperty("checked_per_hour", int(checked));
    // While the guessers keep the shared budget drained (right after a
    // checked guess), an address that never failed is told how long to wait,
    // at once; after that wait, the PIN gets in.
    guess_until_checked("127.0.1.1");
    const guess_result waiting = guess("127.0.9.9", kPin, 1);
    ASSERT_EQ(int(waiting.kind), int(answer::throttled)) << waiting.text;
    EXPECT_LE(waiting.retry_after_s, 60u);
    clock.advance_ms(waiting.retry_after_s * 1000);
    EXPECT_EQ(int(guess("127.0.9.9", kPin, 2).kind), int(answer::accepted));
}

TEST_F(PasswordGuessing, PinPairingGuessesFromManyAddressesShareTheBudget) {
    // One wrong SRP proof from each of 25 addresses while the clock stands
    // still: the shared budget checks 20 (470), then holds the rest (503).
    auto guessers = [&](int guesses, int first, const char* pin) {
        const auto run = test_support::run_python_file(
            test_support::source_path("tests/as/vantor/server/receiver/pin_guessers.py"),
            {std::to_string(server->listen_port()), std::to_string(guesses), std::to_string(first), pin});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return run.out;
    };
    const std::string out = guessers(25, 0, "-");
    size_t checked = 0, held = 0;
    for (size_t at = 0; (at = out.find(" 470\n", at)) != std::string::npos; ++at) ++checked;
    for (size_t at = 0; (at = out.find(" 503\n", at)) != std::string::npos; ++at) ++held;
    EXPECT_EQ(checked, 20u) << out;
    EXPECT_EQ(held, 5u) << out;
    // The sender with the PIN, from an address that never failed, is held
    // while the budget is drained and pairs once it has refilled one guess.
    // Each sender starts once the server has closed the connections before it
    // (on a busy machine their closing can still be under way).
    const auto connections_closed = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->has_connections() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !server->has_connections();
    };
    ASSERT_TRUE(connections_closed());
    const std::string held_sender = guessers(0, 0, kPin);
    EXPECT_EQ(held_sender.rfind("not paired", 0), 0u) << held_sender;
    ASSERT_TRUE(connections_closed());
    clock.advance_ms(30 * 1000);
    EXPECT_EQ(guessers(0, 0, kPin), "paired\n");
}

}  // namespace
