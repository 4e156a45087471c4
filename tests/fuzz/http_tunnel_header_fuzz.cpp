// Hostile tunnel headers and first bytes: the decoder, the header-end search
// and the eight-byte sniffer over arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tp/h/http_tunnel_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kpl::http_header_info_t info;
    (void)kpl::decode_http_header(text, info);
    const size_t end = kpl::http_header_end(text);
    if (end > 0) (void)kpl::decode_http_header(text.substr(0, end), info);
    (void)kpl::sniff_tunnel_request(data, size);
    return 0;
}
