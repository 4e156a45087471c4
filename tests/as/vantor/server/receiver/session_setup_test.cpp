// The session's SETUP reading in one step (parse_setup) and the choice of
// wrapped key by target (unwrap_key), on hand-built property lists.
#include "as/vantor/server/negotiation/air_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "as/vantor/server/plist/pl_handle.h"

namespace {

// A SETUP list: optional timingPort, then one stream of `type` (0: none).
std::string setup_plist(int64_t timing_port, int64_t type) {
    pl_handle root = pl_new_dict();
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
    std::string out(bytes ? bytes : "", length);
    std::free(bytes);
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
    const std::vector<parse_case> cases = {
        {"audio with timing port", setup_plist(51000, 96), true, 51000, true},
        {"mirroring without timing port", setup_plist(-1, 110), true, 1234, false},
        {"timing port only", setup_plist(7011, 0), true, 7011, false},
        {"not a property list", "not a plist", false, 1234, false},
        {"unknown stream type", setup_plist(7011, 42), false, 1234, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = air_session::create(nullptr);
        ASSERT_TRUE(session);
        int32_t port = 1234;
        bool audio = false;
        EXPECT_EQ(session->parse_setup(c.body, &port, &audio), c.ok);
        EXPECT_EQ(port, c.timing_port);
        EXPECT_EQ(audio, c.is_audio);
    }
}

TEST(SessionSetup, UnwrapKeyNeedsAWrappedKeyForItsTarget) {
    auto session = air_session::create(nullptr);
    ASSERT_TRUE(session);
    for (const char* target : {"air_screen", "air_audio", ""}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(session->unwrap_key(target));
    }
    EXPECT_FALSE(session->unwrap_key(nullptr));
}

}  // namespace
