// Hostile sealed bodies: opening never reads outside the body and never
// accepts a forgery; a body sealed here always opens to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "as/vantor/asproxy/proxy/payload_sealing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t material[] = {'f', 'u', 'z', 'z'};
    asproxy_key key{};
    asproxy_derive_key(material, sizeof material, asproxy_channel_kind::data, key);
    static auto opener = asproxy_payload_cipher::make_opener(key);
    static auto sealer = asproxy_payload_cipher::make_sealer(key);
    const uint8_t* out = nullptr;
    size_t n = 0;
    // Input that is not sealed with the key does not open.
    if (opener->open(data, size, out, n)) std::abort();
    if (!sealer->seal(data, size, out, n) || n != size + asproxy_sealed_overhead) std::abort();
    std::vector<uint8_t> sealed(out, out + n);
    if (size == 0) return 0;
    if (!opener->open(sealed.data(), sealed.size(), out, n) || n != size || std::memcmp(out, data, size) != 0)
        std::abort();
    sealed[data[0] % sealed.size()] ^= 0x01;
    if (opener->open(sealed.data(), sealed.size(), out, n)) std::abort();
    return 0;
}
