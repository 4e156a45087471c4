#include "as/vantor/server/servers/air_admission.h"

bool air_admission::admit(const std::string& address) {
    if (total_ >= limits_.total) return false;
    uint32_t& n = per_address_[address];
    if (n >= limits_.per_address) return false;
    ++n;
    ++total_;
    return true;
}

void air_admission::release(const std::string& address) {
    const auto it = per_address_.find(address);
    if (it == per_address_.end() || it->second == 0) return;
    if (--it->second == 0) per_address_.erase(it);
    --total_;
}

size_t air_admission::from(const std::string& address) const {
    const auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}
