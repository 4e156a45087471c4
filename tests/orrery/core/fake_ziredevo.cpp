// The outside media-AI module. What LUMSetParam answers for the monitor-log
// callback is set by the test through fake_lum_set_answer; calls are counted.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "orrery/orrery/source/core/lum_player_module.h"
#include "orrery/orrery/source/core/module_wrappers.h"

namespace {

// This answer serves each LUMSetParam call whatever its id or data, and stays in force until the
// test sets another.
int32_t g_set_param_answer = 0;
int g_initialised = 0;
int g_uninitialised = 0;
// Goes up on create and down on destroy, so it tells how many sub-hosts are alive, while the two
// counters above only grow.
int g_sub_hosts = 0;

int32_t g_open_result = 0;
int32_t g_create_player_result = 0;
int g_players = 0;

// The media player: remembers its callbacks and the last value of each
// parameter; the test fires the callbacks through fake_player_fire.
class Player final : public Orrery::ILumPlayer {
public:
    void Reserved() override {}
    int32_t SetParam(uint32_t id, const void* data, uint32_t size) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copies the bytes, so the caller's buffer may go away afterwards. A second write to the
        // same id replaces both the value and its length.
        params[id].assign(bytes, bytes + size);
        return 0;
    }
    int32_t GetParam(uint32_t id, void* data, uint32_t size) override {
        // Clearing first gives short values a zero tail: 2 stored bytes read into 4 come back as
        // those 2 and two zeros. An id that was never set reads as all zeros, still with result 0.
        std::memset(data, 0, size);
        const auto found = params.find(id);
        if (found != params.end()) std::memcpy(data, found->second.data(), std::min<size_t>(size, found->second.size()));
        return 0;
    }
    int32_t Open(const void*, bool) override { return g_open_result; }
    int32_t SetCallback(int32_t kind, Orrery::LumPlayerCallback function, void* context) override {
        callbacks[kind] = {function, context};
        return 0;
    }
    int32_t Operation5(uint8_t, int64_t, int64_t) override { return 0; }
    // Succeeds only when the first integer is exactly 1, so a caller that passes something else
    // sees a failure.
    int32_t Operation6(const void*, int64_t fixed, int64_t) override { return fixed == 1 ? 0 : 1; }
    int32_t Operation7(const void*, int64_t, int64_t) override { return 0; }
    int32_t Operation8(const void*, int64_t, int64_t) override { return 0; }
    int32_t Operation9(const void*, int64_t, int64_t) override { return 0; }

    struct Callback {
        Orrery::LumPlayerCallback function = nullptr;
        void* context = nullptr;
    };
    std::map<int32_t, Callback> callbacks;
    std::map<uint32_t, std::vector<uint8_t>> params;
};
// Borrowed pointer to the player created last; the hooks at the end of the file act on it.
Player* g_player = nullptr;

class SubHost final : public Orrery::ILumSubHost {
public:
    int32_t SetUp(uint32_t, uint32_t) override { return 0; }
    void TearDown() override {}
    int32_t CreatePlayer(Orrery::ILumPlayer** out) override {
        *out = new Player();
        // The player is made and counted even when the configured result is a failure, so a caller
        // can receive an object together with an error code. The count then shows whether it was
        // handed back.
        ++g_players;
        g_player = static_cast<Player*>(*out);
        return g_create_player_result;
    }
    int32_t DestroyPlayer(Orrery::ILumPlayer** player) override {
        // Cleared before the delete, so the hooks answer -1 and do not touch a freed player.
        // Destroying an older player leaves the newer one reachable.
        if (*player == g_player) g_player = nullptr;
        delete static_cast<Player*>(*player);
        *player = nullptr;
        --g_players;
        return 0;
    }
};

}  // namespace

extern "C" void fake_lum_set_answer(int32_t answer) { g_set_param_answer = answer; }
extern "C" int fake_lum_counts(int which) {
    return which == 0 ? g_initialised : which == 1 ? g_uninitialised : g_sub_hosts;
}

extern "C" int32_t LUMInitialize() {
    ++g_initialised;
    return 0;
}
extern "C" int32_t LUMCreateSubHost(uint32_t, Orrery::ILumSubHost** out) {
    *out = new SubHost();
    ++g_sub_hosts;
    return 0;
}
extern "C" int32_t LUMDestroySubHost(Orrery::ILumSubHost** sub_host) {
    delete static_cast<SubHost*>(*sub_host);
    *sub_host = nullptr;
    --g_sub_hosts;
    return 0;
}
extern "C" int32_t LUMSetParam(uint32_t, const void*, uint32_t) { return g_set_param_answer; }
extern "C" int32_t LUMGetParam(uint32_t, void*, uint32_t) { return 0; }
extern "C" int32_t LUMUninitialize() {
    ++g_uninitialised;
    return 0;
}

// Media player hooks.
extern "C" void fake_player_set_results(int32_t open, int32_t create) {
    g_open_result = open;
    g_create_player_result = create;
}
extern "C" int fake_player_count() { return g_players; }
// The callback's answer, or -1 when the kind is not registered.
extern "C" int32_t fake_player_fire(int32_t kind, void* record) {
    if (g_player == nullptr) return -1;
    const auto found = g_player->callbacks.find(kind);
    if (found == g_player->callbacks.end()) return -1;
    // Runs the callback on the calling thread, with the context given at registration as its first
    // argument.
    return found->second.function(found->second.context, record);
}
// The bytes of the last SetParam of `id` (their count; -1 when never set).
extern "C" int32_t fake_player_param(uint32_t id, void* out, uint32_t capacity) {
    if (g_player == nullptr) return -1;
    const auto found = g_player->params.find(id);
    if (found == g_player->params.end()) return -1;
    // Copies at most `capacity` bytes but the full stored length is returned: 8 stored bytes with
    // a capacity of 4 copy 4 and answer 8.
    std::memcpy(out, found->second.data(), std::min<size_t>(capacity, found->second.size()));
    return static_cast<int32_t>(found->second.size());
}
