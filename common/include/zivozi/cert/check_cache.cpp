/*
 * Keeps verification results in a mutex-guarded map, each usable only within a time window. A
 * caller can build the key with chain_key and use next_validity_bound to end the window where a
 * certificate's validity changes. Expired entries stay until the map is full or cleared.
 */
#include "common/include/zivozi/cert/check_cache.h"

#include <openssl/asn1.h>

#include "common/include/zivozi/cert/x509_certificate.h"

namespace tn_x509_verify {

bool check_cache::find(const std::string& key, time_t now, cached_check& out) {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = map_.find(key);
    // The window is half-open: from 100 until 200 matches 100 but not 200.
    if (it == map_.end() || now < it->second.from || now >= it->second.until) return false;
    out = it->second.value;
    return true;
}

void check_cache::put(const std::string& key, cached_check value, time_t from, time_t until) {
    if (key.empty() || until <= from) return;
    std::lock_guard<std::mutex> g(lock_);
    // Replacing an existing key needs no room. Otherwise entries whose window does not contain the
    // new start time go first, and the whole map is emptied if that frees nothing.
    if (map_.size() >= k_capacity && map_.find(key) == map_.end()) {
        for (auto it = map_.begin(); it != map_.end();)
            it = from >= it->second.until || from < it->second.from ? map_.erase(it) : std::next(it);
        if (map_.size() >= k_capacity) map_.clear();
    }
    map_[key] = entry{std::move(value), from, until};
}

void check_cache::clear() {
    std::lock_guard<std::mutex> g(lock_);
    map_.clear();
}

size_t check_cache::size() {
    std::lock_guard<std::mutex> g(lock_);
    return map_.size();
}

// The length prefixes keep certificate boundaries distinct: "ab", "c" gives 2:ab1:c, while "a",
// "bc" gives 1:a2:bc. An encoding failure yields an empty key, which put ignores.
std::string chain_key(STACK_OF(X509) * chain) {
    const int n = chain ? sk_X509_num(chain) : 0;
    std::string key, der;
    for (int i = 0; i < n; ++i) {
        if (!der_encode(sk_X509_value(chain, i), der)) return {};
        key += std::to_string(der.size());
        key += ':';
        key += der;
    }
    return key;
}

bool asn1_time_seconds(const ASN1_TIME* time, time_t& out) {
    struct tm tm {};
    // OpenSSL reads a null time as the current time, so null is refused first.
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    out = timegm(&tm);
    return true;
}

time_t earlier_bound(const ASN1_TIME* time, time_t now, time_t limit) {
    time_t t = 0;
    return asn1_time_seconds(time, t) && t > now && t < limit ? t : limit;
}

// Start dates count too, since a certificate may become valid later. With now 100 and limit 400,
// dates 50 and 250 give 250.
time_t next_validity_bound(const STACK_OF(X509) * chain, time_t now, time_t limit) {
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        const X509* x = sk_X509_value(chain, i);
        limit = earlier_bound(X509_get0_notBefore(x), now, limit);
        limit = earlier_bound(X509_get0_notAfter(x), now, limit);
    }
    return limit;
}

}  // namespace tn_x509_verify
