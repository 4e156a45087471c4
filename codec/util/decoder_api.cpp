#include "codec/util/decoder_api.h"

#include <atomic>

namespace ns_util {

namespace {
std::atomic<rvcDecoderCreator> g_creator{nullptr};
}

void rvcSetDecoderCreator(rvcDecoderCreator creator) { g_creator.store(creator); }

rvcResult rvcCreateDecoderInterface(rvcIDecoder** out, int32_t profile) {
    if (out == nullptr) return -static_cast<rvcResult>(kind::null_pointer);
    const rvcDecoderCreator creator = g_creator.load();
    if (creator == nullptr) return -static_cast<rvcResult>(kind::not_available);
    rvcIDecoder* made = nullptr;
    const rvcResult r = creator(&made, profile);
    if (r != 0 || made == nullptr) {
        delete made;
        return r != 0 ? r : -static_cast<rvcResult>(kind::general);
    }
    *out = made;
    return 0;
}

}  // namespace ns_util
