/*
 * Supplies the table of system abilities, with a test override that takes precedence, and two
 * small helpers for bounded formatting and self-queries. The built-in table is made once and never
 * changes; the override is a single atomic pointer checked on each lookup.
 */
#include "orrery/orrery/source/core/os_api_table.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Orrery {

namespace {

bool UnameVersion(OsVersion* out) {
    if (out == nullptr) return false;
    utsname name{};
    if (uname(&name) != 0) return false;
    // "6.1.0-18-amd64": major.minor.patch
    char* at = name.release;
    // Braced initialisers run left to right, so each strtoul moves on the position the next one
    // reads. A missing part becomes 0: "6.1" gives 6, 1, 0.
    const uint32_t parts[3] = {static_cast<uint32_t>(std::strtoul(at, &at, 10)),
                               static_cast<uint32_t>(*at == '.' ? std::strtoul(at + 1, &at, 10) : 0),
                               static_cast<uint32_t>(*at == '.' ? std::strtoul(at + 1, &at, 10) : 0)};
    *out = OsVersion{parts[0], parts[1], parts[2]};
    return true;
}

std::atomic<const OsApiTable*> g_test_table{nullptr};

}  // namespace

// Keeps the table it displaces for the destructor to put back, so nested objects must end in
// reverse order.
ScopedOsApiTableForTest::ScopedOsApiTableForTest(const OsApiTable* table)
    : previous_(g_test_table.exchange(table, std::memory_order_acq_rel)) {}

ScopedOsApiTableForTest::~ScopedOsApiTableForTest() { g_test_table.store(previous_, std::memory_order_release); }

const OsApiTable& GetOsApiTable() {
    if (const OsApiTable* t = g_test_table.load(std::memory_order_acquire)) return *t;
    static const OsApiTable table = [] {
        OsApiTable t;
        t.has_condition_variables = true;
        t.has_srw_locks = true;
        t.get_version = &UnameVersion;
        return t;
    }();
    return table;
}

int SafeVsnprintf(char* buffer, size_t size, size_t max_count, const char* format, va_list arguments) {
    if (buffer == nullptr || size == 0 || format == nullptr) return -1;
    // The limit counts the terminator: size 16 with max_count 5 allows 6 bytes, and a 10-character
    // text is cut to 5 and returns 5.
    const size_t limit = std::min(size, max_count + 1);
    const int written = std::vsnprintf(buffer, limit, format, arguments);
    if (written < 0) return -1;
    return static_cast<size_t>(written) < limit ? written : static_cast<int>(limit - 1);
}

ErrorCode QuerySelf(IKplUnknown* object, void** out) {
    if (out == nullptr) return err::null_out;
    *out = object;
    if (object != nullptr) object->AddRef();
    return err::ok;
}

}  // namespace Orrery
