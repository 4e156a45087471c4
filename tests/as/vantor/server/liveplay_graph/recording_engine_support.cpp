/*
 * Hands the audio sink recording engines through a create and destroy pair and keeps a file-wide
 * pointer to the newest one, which last() gives to the test. Packets the sink inserts are copied
 * and kept; play() drains the sink and decodes them with the codec the sink registered, so Init
 * and RegisterCodec must come before it.
 */
#include "tests/as/vantor/server/liveplay_graph/recording_engine_support.h"

#include "as/vantor/server/liveplay/audio_sink.h"

namespace liveplay_test {
namespace {

recording_engine* g_last = nullptr;

int create(simpleWren::ISimpleWrenPlayback** out) {
    g_last = new recording_engine();
    *out = g_last;
    return 0;
}

int destroy(simpleWren::ISimpleWrenPlayback* engine) {
    // Destroying an older engine leaves the pointer to a newer one alone.
    if (engine == g_last) g_last = nullptr;
    delete engine;
    return 0;
}

}  // namespace

int recording_engine::InsertPacket(uint16_t seq, int32_t time, int pt, const uint8_t* data, uint32_t length,
                                   uint16_t) {
    if (pt != 10) return -1;
    if (int(seq) == refuse_sequence) return -3;
    packets.push_back(inserted{seq, time, std::vector<uint8_t>(data, data + length)});
    return 0;
}

void recording_engine::play(std::vector<int16_t>* pcm) {
    // Packets stored before this call are not decoded, only those the pull below adds.
    size_t from = packets.size();
    while (sink->PullPackets() >= 0) {
    }
    for (size_t i = from; i < packets.size(); ++i) {
        std::vector<int16_t> block(4096 * 2);
        const int n = codec.decode(codec.instance, packets[i].record.data(), int(packets[i].record.size()),
                                   block.data(), int(block.size()));
        if (n > 0 && pcm != nullptr) pcm->insert(pcm->end(), block.begin(), block.begin() + n);
    }
}

use_recording_engine::use_recording_engine() {
    ns_liveplay::set_audio_engine_factory(ns_liveplay::audio_engine_factory{&create, &destroy});
}

use_recording_engine::~use_recording_engine() { ns_liveplay::set_audio_engine_factory({}); }

recording_engine* use_recording_engine::last() { return g_last; }

}  // namespace liveplay_test
