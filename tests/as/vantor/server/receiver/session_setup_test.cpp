// The session's SETUP reading in one step (parse_setup), the choice of
// wrapped key by target (unwrap_key), on hand-built property lists, the
// session's creation with the TXT records and the receiver key.
#include "as/vantor/server/negotiation/air_negotiation_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "as/vantor/server/negotiation/receiver_identity.h"
#include "as/vantor/server/plist/pl_handle.h"
#include "tests/support/hex.h"

namespace {

// A SETUP list: optional timingPort, then one stream of `type` (0: none).
std::string setup_plist(int64_t timing_port, int64_t type) {
    pl_handle root = pl_new_dict();
    // A negative port leaves the key out altogether, while 0 would still be written, so -1 is how
    // a case asks for a list without it.
    if (timing_port >= 0) pl_dict_set(root, "timingPort", pl_new_int(timing_port));
    if (type) {
        pl_handle streams = pl_new_array();
        pl_handle stream = pl_new_dict();
        pl_dict_set(stream, "type", pl_new_int(type));
        pl_array_append(streams, stream);
        pl_dict_set(root, "streams", streams);
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(pl_to_binary(root, &bytes, &length), 0);
    // The length goes with the bytes because a binary list can hold zero bytes, at which a plain C
    // string would end. The copy has to be made before the buffer is freed.
    std::string out(bytes ? bytes : "", length);
    std::free(bytes);
    // Only the root is freed: the streams array and its one stream hang from it by now.
    pl_free(root);
    return out;
}

TEST(SessionSetup, ParseSetupReportsTimingPortAndStreamKind) {
    struct parse_case {
        const char* name;
        std::string body;
        bool ok;
        int32_t timing_port;  // expected; 1234 = left as it was
        bool is_audio;
    };
    // In the last row the list does carry port 7011, yet 1234 is expected: a SETUP refused for its
    // stream type must not leave half of its values with the caller.
    const std::vector<parse_case> cases = {
        {"audio with timing port", setup_plist(51000, 96), true, 51000, true},
        {"mirroring without timing port", setup_plist(-1, 110), true, 1234, false},
        {"timing port only", setup_plist(7011, 0), true, 7011, false},
        {"not a property list", "not a plist", false, 1234, false},
        {"unknown stream type", setup_plist(7011, 42), false, 1234, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new session, so nothing read from an earlier list can affect the result.
        std::unique_ptr<air_negotiation_session> session;
        ASSERT_EQ(air_negotiation_session::create(&session), 0);
        // 1234 is none of the ports in the table, so an untouched value can be told from a written
        // one. The audio flag has no such mark: false may mean written or left alone.
        int32_t port = 1234;
        bool audio = false;
        EXPECT_EQ(session->parse_setup(c.body, &port, &audio), c.ok);
        EXPECT_EQ(port, c.timing_port);
        EXPECT_EQ(audio, c.is_audio);
    }
}

TEST(SessionSetup, UnwrapKeyNeedsAWrappedKeyForItsTarget) {
    std::unique_ptr<air_negotiation_session> session;
    ASSERT_EQ(air_negotiation_session::create(&session), 0);
    // The session is new and has been given no wrapped key, so even the two named targets must
    // fail, just as the empty one does.
    for (const char* target : {"air_screen", "air_audio", ""}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(session->unwrap_key(target));
    }
    EXPECT_FALSE(session->unwrap_key(nullptr));
}

// The map and the raw records are separate inputs: the map answers txt_value by key, the raw bytes
// must turn up inside the info answer.
TEST(SessionSetup, CreateWithTxtKeepsTheRecordsForInfo) {
    const air_txt_map txt = {{"deviceid", "AA:BB:CC:DD:EE:FF"}, {"srvname", "Room"}};
    const std::string airplay =
                          "\x0a"
                          "vv=2airpl",
                      raop =
                          "\x07"
                          "tp=UDPr";
    // These pointers borrow the strings' own buffers, so both strings must stay alive and
    // unchanged while the cases are used.
    const auto* a = reinterpret_cast<const uint8_t*>(airplay.data());
    const auto* r = reinterpret_cast<const uint8_t*>(raop.data());
    struct create_case {
        const char* name;
        const uint8_t* airplay;
        size_t airplay_len;
        const uint8_t* raop;
        size_t raop_len;
        int32_t result;
    };
    // Null with length 0 means the record is absent, which is allowed. Null with a length of 5 or
    // 3 is refused, even when the other record is complete.
    const std::vector<create_case> cases = {
        {"both records", a, airplay.size(), r, raop.size(), 0},
        {"no records", nullptr, 0, nullptr, 0, 0},
        {"AirPlay length without bytes", nullptr, 5, r, raop.size(), -1},
        {"RAOP length without bytes", a, airplay.size(), nullptr, 3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<air_negotiation_session> session;
        ASSERT_EQ(air_negotiation_session::create_with_txt(&session, txt, c.airplay, c.airplay_len, c.raop, c.raop_len),
                  c.result);
        if (c.result != 0) {
            EXPECT_FALSE(session) << "nothing is kept on failure";
            continue;
        }
        ASSERT_TRUE(session);
        EXPECT_EQ(session->txt_value("srvname"), "Room");
        session->set_display_sizes(1280, 720, 1920, 1080);
        const std::string info = session->build_info();
        // An empty answer would pass the row without records, where neither text may be found, so
        // it is ruled out first.
        ASSERT_FALSE(info.empty());
        // Binary property-list data holds the records' bytes as they are.
        EXPECT_EQ(info.find(airplay) != std::string::npos, c.airplay_len > 0);
        // The comparison works both ways: a record that was given must be found, and one that was
        // not given must be missing.
        EXPECT_EQ(info.find(raop) != std::string::npos, c.raop_len > 0);
    }
    EXPECT_EQ(air_negotiation_session::create(nullptr), -1);
}

// The receiver key from a given seed is RFC 8032's: its test 1 seed and
// public key. A null argument is refused; a generated seed is written out.
TEST(SessionSetup, ReceiverKeyFromSeedAndGenerated) {
    uint8_t seed[32], public_key[32];
    const std::vector<uint8_t> seed_vector =
        test_support::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // The 64 hex digits decode to exactly the 32 bytes copied here.
    std::memcpy(seed, seed_vector.data(), 32);
    ASSERT_TRUE(make_receiver_key(seed, public_key, false));
    EXPECT_EQ(test_support::to_hex(public_key, 32), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_FALSE(make_receiver_key(nullptr, public_key, false));
    EXPECT_FALSE(make_receiver_key(seed, nullptr, false));
    // Generating needs somewhere to write the seed, so a null seed is refused in this mode too.
    EXPECT_FALSE(make_receiver_key(nullptr, public_key, true));

    uint8_t generated[32] = {}, generated_public[32] = {};
    // With true the seed is an output. Deriving from it again with false must give the same public
    // key, or a caller that kept the seed could not get its key back.
    ASSERT_TRUE(make_receiver_key(generated, generated_public, true));
    uint8_t again[32];
    ASSERT_TRUE(make_receiver_key(generated, again, false));
    EXPECT_EQ(std::memcmp(again, generated_public, 32), 0) << "the seed written out gives the same key";
    // Two random 32-byte seeds agree with a chance of 1 in 2^256, so equality here would mean the
    // fixed seed was handed out again.
    EXPECT_NE(test_support::to_hex(generated, 32), test_support::to_hex(seed, 32));
}

}  // namespace
