// The connection registry's pairing of a sender's second connection with the
// session of its first: the legacy mirroring connection with a control
// connection, and the HTTP video service's connections with each other.
#include "as/vantor/server/servers/vn_server_protocol.h"

#include <gtest/gtest.h>

namespace {

using added = vn_server_protocol::http_added;

// Connection keys: the registry compares them, never reads them.
const void* conn(int i) { return reinterpret_cast<const void*>(uintptr_t(0x1000 + 16 * i)); }

class ServerProtocol : public ::testing::Test {
protected:
    void SetUp() override { registry.close_all(true); }
    void TearDown() override { registry.close_all(true); }
    vn_server_protocol& registry = vn_server_protocol::instance();
    air_session_params params;
};

TEST_F(ServerProtocol, MirroringConnectionPairsWithItsSendersLatestSession) {
    registry.add_connection(conn(1), params, nullptr, "192.0.2.1");
    registry.add_connection(conn(2), params, nullptr, "192.0.2.2");
    registry.add_connection(conn(3), params, nullptr, "192.0.2.1");
    // Another address, or none, pairs with nothing.
    EXPECT_FALSE(registry.pair_connection(conn(10), "192.0.2.9"));
    EXPECT_FALSE(registry.pair_connection(conn(10), "::ffff:192.0.2.9"));
    EXPECT_FALSE(registry.pair_connection(conn(10), "2001:db8::1"));
    EXPECT_FALSE(registry.pair_connection(conn(10), ""));
    EXPECT_EQ(registry.find_handler(conn(10)), nullptr);
    // The latest session of the same sender, then the one before it.
    ASSERT_TRUE(registry.pair_connection(conn(11), "192.0.2.1"));
    EXPECT_EQ(registry.find_handler(conn(11)), registry.find_handler(conn(3)));
    ASSERT_TRUE(registry.pair_connection(conn(12), "192.0.2.1"));
    EXPECT_EQ(registry.find_handler(conn(12)), registry.find_handler(conn(1)));
    EXPECT_FALSE(registry.pair_connection(conn(13), "192.0.2.1"));
    EXPECT_NE(registry.find_handler(conn(11)), registry.find_handler(conn(12)));

    // The session outlives the control connection while the stream runs, and
    // goes with the last of its two connections.
    const auto handler = registry.find_handler(conn(3));
    registry.drop_connection(conn(3));
    EXPECT_EQ(registry.find_handler(conn(3)), nullptr);
    EXPECT_EQ(registry.find_handler(conn(11)), handler);
    EXPECT_EQ(registry.connection_count(), 3u);
    // An entry whose first connection went takes no new pairing.
    EXPECT_FALSE(registry.pair_connection(conn(14), "192.0.2.1"));
    registry.drop_connection(conn(11));
    EXPECT_EQ(registry.find_handler(conn(11)), nullptr);
    EXPECT_EQ(registry.connection_count(), 2u);
    // Dropping the paired one first leaves the control connection's session.
    registry.drop_connection(conn(12));
    EXPECT_NE(registry.find_handler(conn(1)), nullptr);
    EXPECT_EQ(registry.connection_count(), 2u);
}

TEST_F(ServerProtocol, HttpConnectionsPairTwoByTwoFromOneAddress) {
    EXPECT_EQ(registry.add_http_connection(conn(1), params, nullptr, "192.0.2.1"), added::created);
    EXPECT_EQ(registry.add_http_connection(conn(2), params, nullptr, "192.0.2.1"), added::paired);
    EXPECT_EQ(registry.find_handler(conn(2)), registry.find_handler(conn(1)));
    // A third makes an entry of its own; so does another sender's.
    EXPECT_EQ(registry.add_http_connection(conn(3), params, nullptr, "192.0.2.1"), added::created);
    EXPECT_NE(registry.find_handler(conn(3)), registry.find_handler(conn(1)));
    EXPECT_EQ(registry.add_http_connection(conn(4), params, nullptr, "192.0.2.2"), added::created);
    EXPECT_NE(registry.find_handler(conn(4)), registry.find_handler(conn(3)));
    EXPECT_EQ(registry.add_http_connection(nullptr, params, nullptr, "192.0.2.2"), added::none);
    // The same sender seen through a dual-stack listener.
    EXPECT_EQ(registry.add_http_connection(conn(6), params, nullptr, "::FFFF:192.0.2.2"), added::paired);
    EXPECT_EQ(registry.find_handler(conn(6)), registry.find_handler(conn(4)));
    registry.drop_connection(conn(6));
    registry.drop_connection(conn(4));
    registry.drop_connection(conn(3));
    EXPECT_EQ(registry.connection_count(), 1u);

    // After the first of a pair has gone, a new connection does not take its place.
    const auto handler = registry.find_handler(conn(2));
    registry.drop_connection(conn(1));
    EXPECT_EQ(registry.find_handler(conn(2)), handler);
    EXPECT_EQ(registry.add_http_connection(conn(5), params, nullptr, "192.0.2.1"), added::created);
    EXPECT_NE(registry.find_handler(conn(5)), handler);
    registry.drop_connection(conn(2));
    EXPECT_EQ(registry.find_handler(conn(2)), nullptr);
    EXPECT_EQ(registry.connection_count(), 1u);

    registry.close_all(false);
    EXPECT_EQ(registry.connection_count(), 0u);
    EXPECT_EQ(registry.find_handler(conn(5)), nullptr);
}

}  // namespace
