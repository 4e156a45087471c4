#include "as/vantor/server/negotiation/air_plist.h"

#include <climits>

bool air_plist_parse(const std::string& body, pl_owned& out) {
    if (body.empty() || body.size() > INT32_MAX) return false;
    pl_handle h = nullptr;
    if (pl_parse(body.data(), int32_t(body.size()), &h) != 0 || !h) return false;
    out.reset(h);
    return true;
}

bool air_plist_string(pl_handle dict, const char* key, std::string& out) {
    char* text = nullptr;
    if (pl_get_string(pl_dict_get(dict, key), &text) != 0 || !text) return false;
    pl_buffer<char> owned(text);
    out = text;
    return true;
}

bool air_plist_data(pl_handle dict, const char* key, std::string& out) {
    char* bytes = nullptr;
    uint32_t n = 0;
    if (pl_get_data(pl_dict_get(dict, key), &bytes, &n) != 0) return false;
    pl_buffer<char> owned(bytes);
    out.assign(bytes ? bytes : "", bytes ? n : 0);
    return true;
}

bool air_plist_int(pl_handle dict, const char* key, int64_t& out) {
    return pl_get_int(pl_dict_get(dict, key), &out) == 0;
}

bool air_plist_uint(pl_handle dict, const char* key, uint64_t& out) {
    const pl_handle h = pl_dict_get(dict, key);
    if (pl_get_uint(h, &out) == 0) return true;
    int64_t v = 0;
    if (pl_get_int(h, &v) != 0) return false;
    out = uint64_t(v);
    return true;
}

std::string air_plist_binary(pl_handle value) {
    char* buffer = nullptr;
    uint32_t n = 0;
    if (!value || pl_to_binary(value, &buffer, &n) != 0 || !buffer) return {};
    pl_buffer<char> owned(buffer);
    return std::string(buffer, n);
}

bool air_base64_decode(std::string text, std::string& out) {
    while (text.size() % 4) text += '=';
    uint32_t n = uint32_t(text.size());
    char* bytes = pl_base64_decode(text.c_str(), &n);
    if (!bytes) return false;
    pl_buffer<char> owned(bytes);
    out.assign(bytes, n);
    return true;
}
