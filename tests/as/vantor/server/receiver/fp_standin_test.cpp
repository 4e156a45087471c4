#include "as/vantor/server/fairplay/fp_standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "as/vantor/server/crypto/aes.h"
#include "tests/as/vantor/server/receiver/receiver_test_support.h"
#include "tests/support/hex.h"

namespace {

using receiver_test::bytes;
using receiver_test::oracle_words;
using receiver_test::random_bytes;
using test_support::from_hex;
using test_support::to_hex;

const fp_component& fp = fp_standin_component();

bytes step1_request() {
    bytes r = random_bytes(16);
    std::memcpy(r.data(), "FPLY\x03", 5);
    return r;
}

bytes step2_request() {
    bytes r = random_bytes(164);
    std::memcpy(r.data(), "FPLY", 4);
    return r;
}

bool run_step(fp_context* c, const bytes& request, bytes& reply) {
    reply.assign(200, 0xEE);
    size_t n = reply.size();
    if (!fp.fp_setup_step(c, request.data(), request.size(), reply.data(), &n)) return false;
    reply.resize(n);
    return true;
}

// Sets both steps up; returns the step-2 request.
bytes set_up(fp_context* c) {
    bytes reply;
    EXPECT_TRUE(run_step(c, step1_request(), reply));
    bytes s2 = step2_request();
    EXPECT_TRUE(run_step(c, s2, reply));
    return s2;
}

TEST(FairPlayStandIn, SetupAnswersMatchTheSendersConvention) {
    fp_context_ptr c(fp);
    ASSERT_TRUE(c);
    const bytes r1 = step1_request();
    bytes reply;
    ASSERT_TRUE(run_step(c.get(), r1, reply));
    EXPECT_EQ(reply.size(), 142u);
    EXPECT_EQ(to_hex(reply), oracle_words("fp_standin_oracle.py", {"step1", to_hex(r1)}).at(0));

    const bytes r2 = step2_request();
    ASSERT_TRUE(run_step(c.get(), r2, reply));
    EXPECT_EQ(reply.size(), 32u);
    EXPECT_EQ(to_hex(reply), oracle_words("fp_standin_oracle.py", {"step2", to_hex(r2)}).at(0));
}

TEST(FairPlayStandIn, SetupRefusesMalformedAndOutOfOrderRequests) {
    struct Case {
        const char* what;
        bool do_step1;
        bytes request;
        size_t capacity;
    };
    bytes wrong_magic = step1_request();
    wrong_magic[0] = 'X';
    bytes wrong_version = step1_request();
    wrong_version[4] = 0x02;
    bytes short_step1 = step1_request();
    short_step1.pop_back();
    bytes s2_wrong_magic = step2_request();
    s2_wrong_magic[3] = 'Z';
    const Case cases[] = {
        {"step 1 without FPLY", false, wrong_magic, 200},
        {"step 1 with byte 4 not 3", false, wrong_version, 200},
        {"step 1 of 15 bytes", false, short_step1, 200},
        {"step 1 into a small reply buffer", false, step1_request(), 141},
        {"step 2 before step 1", false, step2_request(), 200},
        {"step 2 without FPLY", true, s2_wrong_magic, 200},
        {"step 2 of 163 bytes", true, bytes(163, 'F'), 200},
        {"empty request", true, bytes(), 200},
    };
    for (const auto& k : cases) {
        fp_context_ptr c(fp);
        bytes reply;
        if (k.do_step1) {
            ASSERT_TRUE(run_step(c.get(), step1_request(), reply));
        }
        reply.assign(200, 0);
        size_t n = k.capacity;
        EXPECT_FALSE(fp.fp_setup_step(c.get(), k.request.data(), k.request.size(), reply.data(), &n)) << k.what;
    }
}

TEST(FairPlayStandIn, UnwrapsKeysWrappedBySender) {
    fp_context_ptr c(fp);
    const bytes s2 = set_up(c.get());
    const bytes key = random_bytes(16);
    const bytes wrapped = from_hex(oracle_words("fp_standin_oracle.py", {"wrap", to_hex(s2), to_hex(key)}).at(0));
    ASSERT_EQ(wrapped.size(), 72u);
    uint8_t* plain = nullptr;
    size_t n = 0;
    ASSERT_TRUE(fp.unwrap_key(c.get(), wrapped.data(), wrapped.size(), &plain, &n));
    EXPECT_EQ(to_hex(plain, n), to_hex(key));
    std::free(plain);
}

TEST(FairPlayStandIn, UnwrapRefusesWithoutSetupOrMalformedKey) {
    fp_context_ptr c(fp);
    bytes wrapped = random_bytes(72);
    std::memcpy(wrapped.data(), "FPLY\x01", 5);
    uint8_t* plain = nullptr;
    size_t n = 0;
    EXPECT_FALSE(fp.unwrap_key(c.get(), wrapped.data(), 72, &plain, &n)) << "before set-up";
    set_up(c.get());
    EXPECT_FALSE(fp.unwrap_key(c.get(), wrapped.data(), 71, &plain, &n)) << "71 bytes";
    bytes bad = wrapped;
    bad[4] = 0x02;
    EXPECT_FALSE(fp.unwrap_key(c.get(), bad.data(), 72, &plain, &n)) << "byte 4";
    bad = wrapped;
    bad[1] = 'Q';
    EXPECT_FALSE(fp.unwrap_key(c.get(), bad.data(), 72, &plain, &n)) << "magic";
    EXPECT_EQ(plain, nullptr);

    // Re-initialising the context forgets the set-up.
    ASSERT_TRUE(c.reinit());
    EXPECT_FALSE(fp.unwrap_key(c.get(), wrapped.data(), 72, &plain, &n));
}

struct oracle_packet {
    bytes packet, annexb;
};

std::vector<oracle_packet> oracle_stream(const bytes& key, const bytes& iv, int length_size, int frames) {
    const auto w = oracle_words("fp_standin_oracle.py", {"mirror", to_hex(key), to_hex(iv), std::to_string(length_size),
                                                         std::to_string(frames)});
    std::vector<oracle_packet> out;
    for (size_t i = 0; i + 2 < w.size(); i += 3) out.push_back({from_hex(w[i]), from_hex(w[i + 1])});
    return out;
}

TEST(FairPlayStandIn, MirrorPacketsBecomeAnnexBAccessUnits) {
    for (int length_size : {1, 2, 4}) {
        const bytes key = random_bytes(16), iv = random_bytes(16);
        const auto stream = oracle_stream(key, iv, length_size, 6);
        ASSERT_EQ(stream.size(), 7u);
        fp_context_ptr c(fp);
        aes_schedule schedule;
        ASSERT_TRUE(schedule.init(key.data(), 16));
        uint8_t counter[32] = {};
        uint32_t offset_a = 0, offset_b = 0;
        bytes frame(1 << 16);
        size_t fill = 0;
        for (size_t i = 0; i < stream.size(); ++i) {
            bytes packet = stream[i].packet;
            size_t n = frame.size() - fill;
            bool ready = true;
            ASSERT_EQ(fp.fp_decrypt_mirror_payload(c.get(), &schedule, counter, iv.data(), &offset_a, &offset_b,
                                                   packet.data(), packet.size() - 128, frame.data() + fill, &n, &ready),
                      0)
                << "packet " << i << " length size " << length_size;
            fill += n;
            if (i == 0) {
                // The parameter sets open the first access unit.
                EXPECT_FALSE(ready);
                EXPECT_EQ(to_hex(frame.data(), fill), to_hex(stream[0].annexb));
                continue;
            }
            ASSERT_TRUE(ready);
            const bytes expected = i == 1 ? [&] {
                bytes e = stream[0].annexb;
                e.insert(e.end(), stream[1].annexb.begin(), stream[1].annexb.end());
                return e;
            }()
                                          : stream[i].annexb;
            EXPECT_EQ(to_hex(frame.data(), fill), to_hex(expected)) << "packet " << i;
            fill = 0;
        }
    }
}

TEST(FairPlayStandIn, MirrorPacketInconsistenciesFail) {
    fp_context_ptr c(fp);
    const bytes key = random_bytes(16), iv = random_bytes(16);
    aes_schedule schedule;
    ASSERT_TRUE(schedule.init(key.data(), 16));
    uint8_t counter[32] = {};
    uint32_t offset_a = 0, offset_b = 0;
    auto packet_of = [](uint16_t type, const bytes& payload) {
        // Sized once and filled in place (g++ 12 at -O3 warns falsely on inserting behind 128 bytes).
        bytes p(128 + payload.size(), 0);
        p[4] = uint8_t(type);
        p[5] = uint8_t(type >> 8);
        std::copy(payload.begin(), payload.end(), p.begin() + 128);
        return p;
    };
    auto run = [&](bytes p, size_t capacity, size_t* written = nullptr, bool* ready_out = nullptr) {
        bytes out(capacity + 1);
        size_t n = capacity;
        bool ready = false;
        const int r = fp.fp_decrypt_mirror_payload(c.get(), &schedule, counter, iv.data(), &offset_a, &offset_b,
                                                   p.data(), p.size() - 128, out.data(), &n, &ready);
        if (written) *written = n;
        if (ready_out) *ready_out = ready;
        return r;
    };
    // Codec configurations whose lengths run past the payload, or that do not fit.
    const bytes sps_past_end = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x09, 0x67, 0x42};
    const bytes pps_count_missing = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x01, 0x67};
    const bytes three_byte_lengths = {1, 0x42, 0, 0x1E, 0xFE, 0xE0, 0x00};
    const bytes good = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x42, 0x01, 0x00, 0x01, 0x68};
    EXPECT_NE(run(packet_of(1, sps_past_end), 100), 0);
    EXPECT_NE(run(packet_of(1, pps_count_missing), 100), 0);
    EXPECT_NE(run(packet_of(1, three_byte_lengths), 100), 0);
    EXPECT_NE(run(packet_of(1, good), 10), 0) << "output past the buffer";
    size_t n = 0;
    EXPECT_EQ(run(packet_of(1, good), 11, &n), 0);
    EXPECT_EQ(n, 11u);
    // Heartbeats and unknown types are consumed without output.
    bool ready = true;
    EXPECT_EQ(run(packet_of(2, random_bytes(40)), 100, &n, &ready), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(ready);
    // A video packet whose decrypted unit length runs past the payload.
    bytes clear = {0, 0, 0, 50, 1, 2, 3};
    aes_ctr enc;
    ASSERT_TRUE(enc.init(key.data(), 16, iv.data()));
    ASSERT_TRUE(enc.process(clear.data(), clear.data(), clear.size()));
    EXPECT_NE(run(packet_of(0, clear), 100), 0);
}

// The key stream runs on across packets through the state the receiver keeps:
// packets of odd sizes, and a counter that carries over all 128 bits, give
// what one AES-CTR pass (OpenSSL's) over the whole stream gives.
TEST(FairPlayStandIn, CounterStateCarriesTheKeyStreamAcrossPackets) {
    fp_context_ptr c(fp);
    const bytes key = random_bytes(16);
    const bytes iv(16, 0xFF);
    aes_schedule schedule;
    ASSERT_TRUE(schedule.init(key.data(), 16));
    uint8_t counter[32] = {};
    uint32_t offset_a = 0, offset_b = 0;
    aes_ctr reference;
    ASSERT_TRUE(reference.init(key.data(), 16, iv.data()));
    size_t total = 0;
    // The last unit spans more key-stream blocks than are made at a time.
    for (size_t unit_size : {5u, 27u, 1u, 60u, 2000u}) {
        // One access unit: a 4-byte big-endian length and the unit's bytes.
        bytes clear = {0, 0, uint8_t(unit_size >> 8), uint8_t(unit_size)};
        const bytes unit = random_bytes(unit_size);
        clear.insert(clear.end(), unit.begin(), unit.end());
        bytes payload = clear;
        ASSERT_TRUE(reference.process(payload.data(), payload.data(), payload.size()));
        bytes packet(128 + payload.size(), 0);
        std::copy(payload.begin(), payload.end(), packet.begin() + 128);
        bytes out(4096);
        size_t n = out.size();
        bool ready = false;
        ASSERT_EQ(fp.fp_decrypt_mirror_payload(c.get(), &schedule, counter, iv.data(), &offset_a, &offset_b,
                                               packet.data(), payload.size(), out.data(), &n, &ready),
                  0)
            << unit_size;
        bytes expected = {0, 0, 0, 1};
        expected.insert(expected.end(), unit.begin(), unit.end());
        EXPECT_EQ(to_hex(out.data(), n), to_hex(expected)) << unit_size;
        total += clear.size();
        // Blocks made so far and the bytes used of the last one.
        EXPECT_EQ(offset_b, (total + 15) / 16);
        EXPECT_EQ(offset_a, total - (offset_b - 1) * 16);
    }
    // The counter wrapped from all ones to zero and counted on from there.
    const bytes next = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t((offset_b - 1) >> 8), uint8_t(offset_b - 1)};
    EXPECT_EQ(to_hex(counter, 16), to_hex(next));
}

}  // namespace
