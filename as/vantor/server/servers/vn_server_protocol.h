// The process-wide connection registry: it ties every control connection to
// its request handler and holds the one playback pipeline of the process.
// Servers add a connection at its first request, look its handler up for
// every request and media packet, and drop it when the connection ends; the
// host opens, configures and closes the pipeline through it.
//
// A handler entry may stand for two connections of one sender: the one that
// made it and one paired with it later (the legacy mirroring connection, or
// a second connection of the HTTP video service), so that what arrives on
// the second reaches the first one's session. Only a connection from the
// same peer address is ever paired.
//
// Thread: any. One recursive lock serialises the lists and the pipeline; the
// servers hold it while they call into a handler (dispatch, media data), so a
// handler and the pipeline it uses cannot go away during the call, and the
// host's closing of everything waits for a running call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "as/vantor/contract/liveplay.h"
#include "as/vantor/server/negotiation/if_air_protocol.h"
#include "as/vantor/server/vn_receiver_services.h"

class vn_server_protocol : public if_server_protocol {
public:
    static vn_server_protocol& instance();

    // How the pipeline is made (the playback pipeline installs its creator;
    // tests install a recording one). Without one open_player answers false.
    using player_factory = std::function<std::unique_ptr<liveplay_it>()>;
    static void set_player_factory(player_factory f);

    // if_server_protocol
    bool open_player(Orrery::IVideoInput* render_output, const char16_t* cache_folder) override;
    bool open_video(Orrery::IVideoInput* render_output, const char16_t* cache_folder) override;
    void stop_player() override;
    void close_all(bool release) override;
    bool set_player_option(int32_t option, void* value) override;

    // Connections (keys are the servers' connection objects; `peer_host`
    // the remote address as text).
    bool add_connection(const void* connection, const air_session_params& params, liveplay_data_it* audio_sink,
                        const std::string& peer_host = std::string());
    // Pairs a connection with the most recent control entry of the same
    // peer that has no paired connection yet; false when there is none.
    bool pair_connection(const void* connection, const std::string& peer_host);
    enum class http_added { none, created, paired };
    // A connection of the HTTP video service: paired with the most recent
    // HTTP entry when that one is alive, from the same peer and not yet
    // paired; otherwise a new entry with a handler of its own.
    http_added add_http_connection(const void* connection, const air_session_params& params,
                                   liveplay_data_it* audio_sink, const std::string& peer_host);
    std::shared_ptr<if_air_protocol> find_handler(const void* connection);
    // Forgets the connection; an entry whose other connection is still
    // there keeps its handler.
    void drop_connection(const void* connection);
    bool open_discovery_handler(const air_session_params& params);
    void close_discovery_handler();
    std::shared_ptr<if_air_protocol> discovery_handler();
    size_t connection_count();

    std::recursive_mutex& lock() { return lock_; }
    liveplay_it* player() { return player_.get(); }

private:
    struct entry {
        const void* a = nullptr;  // the connection that made the entry
        const void* b = nullptr;  // a connection paired with it
        std::string host;         // their peer address
        std::shared_ptr<if_air_protocol> handler;
        bool holds(const void* c) const { return c && (a == c || b == c); }
    };
    // Drops `connection` from the first entry of `list` that holds it: the
    // entry goes when no other connection is left in it. False when none holds it.
    static bool drop_from(std::vector<entry>& list, const void* connection, const void* gone);
    static std::shared_ptr<if_air_protocol> make_handler(const air_session_params* params, liveplay_it* player,
                                                         liveplay_data_it* audio_sink);

    std::recursive_mutex lock_;
    std::vector<entry> control_;
    std::vector<entry> http_;
    std::shared_ptr<if_air_protocol> discovery_;
    std::unique_ptr<liveplay_it> player_;
};
