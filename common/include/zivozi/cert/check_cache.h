// Results of certificate checks kept for the chain they were made for, so that
// a client connecting to the same server again does not repeat the work. An
// entry's key holds everything its result was computed from (the presented
// chain's DER, the host name and whatever else the caller adds, such as the
// identity of the trust files and the pinned store's generation), and an
// entry answers only while the clock stays inside the span it was computed
// in: from the check up to the first moment at which a certificate or CRL
// that took part starts or stops being valid.
//
// Thread-safe: one lock guards the map; handshakes on any network thread
// look entries up and add them.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/x509.h>

namespace tn_x509_verify {

struct cached_check {
    int32_t ok = 0;
    std::string text;  // the cert-info text; empty when the check made none
};

class check_cache {
public:
    static constexpr time_t k_forever = std::numeric_limits<time_t>::max();
    // At most this many entries; a full cache drops its stale entries, and
    // all of them when none is stale.
    static constexpr size_t k_capacity = 64;

    // True (and out filled) when the key has an entry that holds at `now`.
    bool find(const std::string& key, time_t now, cached_check& out);
    // Keeps value for the key, to answer at times in [from, until).
    void put(const std::string& key, cached_check value, time_t from, time_t until);
    void clear();
    size_t size();

private:
    struct entry {
        cached_check value;
        time_t from;
        time_t until;
    };
    std::mutex lock_;
    std::unordered_map<std::string, entry> map_;
};

// The chain's certificates as DER, each behind its length; empty when the
// chain is absent or empty or a certificate cannot be encoded.
std::string chain_key(STACK_OF(X509) * chain);

// A certificate or CRL time as seconds since 1970; false when it cannot be read.
bool asn1_time_seconds(const ASN1_TIME* time, time_t& out);

// The earliest validity bound (not-before or not-after) of the chain's
// certificates that lies after now, or limit when none is earlier.
time_t next_validity_bound(const STACK_OF(X509) * chain, time_t now, time_t limit);
// The same for one time.
time_t earlier_bound(const ASN1_TIME* time, time_t now, time_t limit);

}  // namespace tn_x509_verify
