#include "tp/h/root_ca_bundle.h"

#include <cstring>

namespace kpl {

namespace {
struct root_ca_block {
    const char* name;
    const char* pem;
};
#include "root_ca_bundle_blocks.inc"

std::string g_bundle;
bool g_built = false;
// Room for the whole bundle at once (the full set of blocks is somewhat
// below this), so the first build appends without moving the text.
constexpr size_t k_bundle_room = 76789;
}  // namespace

void build_root_ca_bundle() {
    if (g_built) return;
    g_built = true;
    if (g_bundle.size() <= k_bundle_room && g_bundle.capacity() < k_bundle_room) g_bundle.reserve(k_bundle_room);
    for (const root_ca_block& b : k_root_ca_blocks) {
        g_bundle += b.name;
        g_bundle += '\n';
        g_bundle.append(std::strlen(b.name), '=');
        g_bundle += '\n';
        g_bundle += b.pem;
        if (g_bundle.back() != '\n') g_bundle += '\n';
    }
}

void clear_root_ca_bundle_mark() { g_built = false; }

const std::string& root_ca_bundle() { return g_bundle; }

size_t root_ca_block_count() { return sizeof k_root_ca_blocks / sizeof k_root_ca_blocks[0]; }

}  // namespace kpl
