// The connection registry's pairing of a sender's second connection with the
// session of its first: the legacy mirroring connection with a control
// connection, and the HTTP video service's connections with each other.
#include "as/vantor/server/servers/vn_server_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A pipeline that keeps what the registry asks of it.
struct pipeline_log {
    int created = 0, closed = 0;
    std::vector<liveplay_open_params> opens;
    std::vector<std::pair<int32_t, std::string>> options;  // cache folder text, or empty
    int32_t open_result = 0, option_result = 0;
};

class logging_pipeline : public liveplay_it {
public:
    explicit logging_pipeline(pipeline_log& log) : log_(log) { ++log_.created; }
    int32_t open(const liveplay_open_params& params) override {
        log_.opens.push_back(params);
        return log_.open_result;
    }
    int32_t push(const liveplay_packet&) override { return 0; }
    int32_t control(int32_t, int64_t) override { return 0; }
    int32_t get_property(int32_t, double*) override { return 0; }
    int32_t set_option(int32_t option, const void* value) override {
        log_.options.emplace_back(option, option == liveplay_opt_cache_folder && value
                                              ? std::string(static_cast<const char*>(value))
                                              : std::string());
        return log_.option_result;
    }
    int32_t close() override {
        ++log_.closed;
        return 0;
    }

private:
    pipeline_log& log_;
};

TEST_F(ServerProtocol, PipelineIsMadeOnceOpenedForVideoAndReleasedOnlyOnRequest) {
    pipeline_log log;
    auto* target = reinterpret_cast<Orrery::IVideoInput*>(uintptr_t(0x5000));
    int32_t value = 1;
    // Without a pipeline nothing is opened or set.
    vn_server_protocol::set_player_factory(nullptr);
    EXPECT_FALSE(registry.open_player(target, u"/tmp"));
    EXPECT_FALSE(registry.open_video(target, u"/tmp"));
    EXPECT_FALSE(registry.set_player_option(liveplay_opt_volume, &value));

    vn_server_protocol::set_player_factory([&log] { return std::make_unique<logging_pipeline>(log); });
    ASSERT_TRUE(registry.open_player(target, u"/tmp/cach\u00e9"));
    ASSERT_TRUE(registry.open_player(target, nullptr));
    EXPECT_EQ(log.created, 1);
    ASSERT_EQ(log.opens.size(), 2u);
    // Video only, one target added: the render output.
    EXPECT_EQ(log.opens[0].mode, 2);
    EXPECT_EQ(log.opens[0].targets.operation, 1);
    EXPECT_EQ(log.opens[0].targets.count, 1);
    EXPECT_EQ(log.opens[0].targets.targets[0], target);
    EXPECT_EQ(log.opens[0].targets.targets[1], nullptr);
    // The cache folder goes to the pipeline as UTF-8 before it opens.
    ASSERT_EQ(log.options.size(), 2u);
    EXPECT_EQ(log.options[0], std::make_pair(int32_t(liveplay_opt_cache_folder), std::string("/tmp/cach\xc3\xa9")));
    EXPECT_EQ(log.options[1], std::make_pair(int32_t(liveplay_opt_cache_folder), std::string()));

    // The pipeline's own answers decide.
    EXPECT_TRUE(registry.set_player_option(liveplay_opt_volume, &value));
    log.option_result = -1;
    EXPECT_FALSE(registry.set_player_option(liveplay_opt_volume, &value));
    log.open_result = -1;
    EXPECT_FALSE(registry.open_video(target, u"/tmp"));
    log.open_result = log.option_result = 0;

    // Closing without release keeps the pipeline for the next opening.
    registry.close_all(false);
    EXPECT_EQ(log.closed, 1);
    EXPECT_NE(registry.player(), nullptr);
    ASSERT_TRUE(registry.open_player(target, u"/tmp"));
    EXPECT_EQ(log.created, 1);
    // With release it goes, and the next opening makes a new one.
    registry.close_all(true);
    EXPECT_EQ(log.closed, 2);
    EXPECT_EQ(registry.player(), nullptr);
    ASSERT_TRUE(registry.open_player(target, u"/tmp"));
    EXPECT_EQ(log.created, 2);
    registry.close_all(true);
    vn_server_protocol::set_player_factory(nullptr);
}

TEST_F(ServerProtocol, DiscoveryHandlerIsMadeOnceAndOutlivesClosingEverything) {
    registry.close_discovery_handler();
    EXPECT_EQ(registry.discovery_handler(), nullptr);
    ASSERT_TRUE(registry.open_discovery_handler(params));
    const auto handler = registry.discovery_handler();
    ASSERT_NE(handler, nullptr);
    ASSERT_TRUE(registry.open_discovery_handler(params));
    EXPECT_EQ(registry.discovery_handler(), handler);
    // It stands for no connection.
    EXPECT_EQ(registry.find_handler(nullptr), nullptr);
    registry.close_all(true);
    EXPECT_EQ(registry.discovery_handler(), handler);
    registry.close_discovery_handler();
    EXPECT_EQ(registry.discovery_handler(), nullptr);
}

}  // namespace
