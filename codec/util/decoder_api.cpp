/*
 * Keeps the process-wide creator in one atomic pointer, so threads may install and read it
 * concurrently.
 */
#include "codec/util/decoder_api.h"

#include <atomic>

namespace ns_util {

namespace {
std::atomic<rvcDecoderCreator> g_creator{nullptr};
}

void rvcSetDecoderCreator(rvcDecoderCreator creator) { g_creator.store(creator); }

rvcDecoderCreator rvcInstalledDecoderCreator() { return g_creator.load(); }

}  // namespace ns_util
