/*
 * Walks a buffer of tagged items and reports each value through the caller's callbacks. dmap_parse
 * checks its arguments and starts parse(), which finds each item's type in a sorted code table, or
 * guesses it from the value when the code is unknown. Containers make parse() call itself, so
 * their children are reported between the start and end callbacks, in buffer order. Names and
 * strings are passed as views, some into the input and some into a local buffer, so a callback
 * should copy what it wants to keep.
 */
#include "as/vantor/server/negotiation/dmap_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// k_listing exists only in the table; parse() turns it into k_container before acting on it.
enum kind : uint8_t {
    k_unsigned = 1,
    k_signed = 2,
    k_string = 3,
    k_data = 4,
    k_date = 5,
    k_version = 6,
    k_container = 7,
    k_listing = 8
};

// The code has no terminating zero, so it is compared with memcmp over four bytes, never as a C
// string.
struct row {
    char code[4];
    kind type;
};

constexpr const char* containers[] = {"abal", "abar", "abcp", "abgn", "abro", "adbs", "aeAD", "aemi", "aeml",
                                      "aply", "apso", "arif", "arsv", "avdb", "caci", "casp", "ceQR", "cmgt",
                                      "cmst", "ipsa", "ipsl", "mbcl", "mccr", "mcon", "mdcl", "mlcl", "mlog",
                                      "msml", "msrv", "mudl", "mupd", "pefc", "pekm", "pfai", "pfdt", "pret"};
constexpr const char* strings[] = {"aeCR", "aeEN", "aeMX", "aeNN", "aeSN", "aeXD", "aecp", "agrp", "asaa",
                                   "asal", "asar", "ascm", "ascn", "ascp", "asct", "asdt", "aseq", "asfm",
                                   "asgn", "asky", "aslc", "aspu", "assa", "assc", "assl", "assn", "asss",
                                   "assu", "asul", "cana", "cang", "canl", "cann", "ceQa", "ceQg", "ceQn",
                                   "ceQr", "mcna", "minm", "msts", "pasp", "pcmt", "pfmt", "pimf"};
constexpr const char* signeds[] = {"asrv", "msto"};
constexpr const char* datas[] = {"aeCD"};
constexpr const char* dates[] = {"asda", "asdm", "asdp", "asdr", "askd", "aspl", "mstc", "peed", "pemd", "picd"};
constexpr const char* versions[] = {"aeSV", "apro", "capr", "cmpr", "mpro", "ppro"};
// The octal escape \215 is one byte, so that entry is four bytes long like the others, as add()
// requires.
constexpr const char* unsigneds[] = {
    "abpl", "aeAI", "aeCF", "aeCI", "aeCK", "aeCM", "aeCS", "aeCU", "aeCd", "aeDP", "aeDR", "aeDV",    "aeES", "aeGD",
    "aeGE", "aeGH", "aeGI", "aeGR", "aeGU", "aeGs", "aeHC", "aeHD", "aeHV", "aeK1", "aeK2", "aeMC",    "aeMK", "aeMk",
    "aeND", "aeNV", "aePC", "aePI", "aePP", "aePS", "aeRD", "aeRP", "aeRS", "aeRU", "aeRf", "aeSE",    "aeSF", "aeSG",
    "aeSI", "aeSP", "aeSU", "aels", "agac", "agma", "agmi", "aprm", "apsm", "asac", "asai", "asas",    "asbk", "asbo",
    "asbr", "asbt", "ascd", "asco", "ascr", "ascs", "asdb", "asdc", "asdk", "asdn", "ased", "ases",    "asgp", "asgr",
    "ashp", "askp", "aslr", "asls", "aspc", "asri", "asrs", "assp", "assr", "asst", "assz", "astc",    "astm", "astn",
    "asur", "asvc", "asyr", "ated", "caar", "caas", "cafe", "cafs", "caia", "canp", "cant", "caps",    "carp", "cash",
    "cast", "cavc", "cave", "cavs", "ceJC", "ceJI", "ceJS", "ceJV", "cmmk", "cmsr", "cmvo", "f\215ch", "mcnm", "mctc",
    "mcti", "mcty", "mdbk", "mdst", "meds", "miid", "mikd", "mimc", "mlid", "mpco", "mper", "mrco",    "mrpr", "msal",
    "msas", "msau", "msbr", "msdc", "msex", "msix", "mslr", "msma", "mspi", "msqy", "msrs", "mstm",    "mstt", "msup",
    "mtco", "musr", "muty", "peak", "peki", "phgt", "pifs", "plsz", "prat", "pwth"};

struct table {
    // The lists above hold 249 codes and "mlit" makes 250, so the array is exactly full. Adding a
    // code means raising this number too, because add() writes without a bounds check.
    std::array<row, 250> rows{};
    size_t size = 0;
    table() {
        auto add = [&](const auto& list, kind k) {
            for (const char* c : list) {
                std::memcpy(rows[size].code, c, 4);
                rows[size++].type = k;
            }
        };
        add(containers, k_container);
        add(strings, k_string);
        add(signeds, k_signed);
        add(datas, k_data);
        add(dates, k_date);
        add(versions, k_version);
        add(unsigneds, k_unsigned);
        std::memcpy(rows[size].code, "mlit", 4);
        rows[size++].type = k_listing;
        // find() does a binary search, so the rows must be sorted by the same memcmp order that it
        // uses. Only the filled part is sorted.
        std::sort(rows.begin(), rows.begin() + size,
                  [](const row& a, const row& b) { return std::memcmp(a.code, b.code, 4) < 0; });
    }
    // Reads exactly four bytes at `code`; null means the code is unknown.
    const row* find(const uint8_t* code) const {
        const auto* end = rows.data() + size;
        const auto* it = std::lower_bound(rows.data(), end, code,
                                          [](const row& r, const uint8_t* c) { return std::memcmp(r.code, c, 4) < 0; });
        return it != end && std::memcmp(it->code, code, 4) == 0 ? it : nullptr;
    }
};

// The table is built on the first call; the language makes that initialisation happen once even
// when threads race.
const table& codes() {
    static const table t;
    return t;
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow a signed
// int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

const char* name_of(const uint8_t* code) {
    if (std::memcmp(code, "asal", 4) == 0) return "daap.songalbum";
    if (std::memcmp(code, "asar", 4) == 0) return "daap.songartist";
    if (std::memcmp(code, "minm", 4) == 0) return "dmap.itemname";
    return nullptr;
}

uint64_t be_n(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// One integer item: 1, 2, 4 or 8 bytes big-endian, other lengths as data.
void report_integer(const dmap_callbacks& cb, std::string_view name, bool is_signed, const uint8_t* value,
                    size_t size) {
    // Unknown codes with unprintable values arrive here as unsigned too, so their length may be
    // anything, and odd ones go out as raw bytes.
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        if (cb.on_data) cb.on_data(cb.user, name, value, size);
        return;
    }
    const uint64_t v = be_n(value, size);
    if (size == 8) {
        if (cb.on_64bit) cb.on_64bit(cb.user, name, v);
    } else if (is_signed) {
        // Sign-extended from the item's own width.
        const unsigned shift = unsigned(64 - 8 * size);
        // Moves the item's top bit to bit 63, then shifts back arithmetically. For the single byte
        // 0xFE the shift is 56 and the result is -2.
        const int64_t s = int64_t(v << shift) >> shift;
        if (cb.on_signed) cb.on_signed(cb.user, name, int32_t(s));
    } else if (cb.on_unsigned) {
        cb.on_unsigned(cb.user, name, uint32_t(v));
    }
}

int parse(const uint8_t* data, size_t length, const dmap_callbacks& cb, int depth) {
    // The outermost items are at depth 0, so 16 nested containers pass and a 17th fails, even an
    // empty one.
    if (depth > dmap_max_depth) return -1;
    uint64_t pos = 0;
    while (pos < length) {
        // Code and length take 8 bytes; a shorter remainder fails the parse instead of being
        // ignored.
        if (length - pos < 8) return -1;
        const uint8_t* item = data + pos;
        const uint64_t size = be32(item + 4);
        const uint64_t end = pos + 8 + size;
        if (end > length) return -1;
        const uint8_t* value = item + 8;
        kind type;
        if (const row* r = codes().find(item)) {
            type = r->type == k_listing ? k_container : r->type;
        } else if (size > 7 && std::isalpha(value[0]) && std::isalpha(value[1]) && std::isalpha(value[2]) &&
                   std::isalpha(value[3]) && be32(value + 4) < size) {
            // An unknown code counts as a container when its value starts like an item: four
            // letters, then a length below the value's own. A 20-byte value starting with "minm"
            // and length 12 qualifies. If the contents then do not parse, the whole parse fails.
            type = k_container;
        } else {
            // Otherwise the value is text unless some byte is unprintable. An empty value stays a
            // string, and four printable digits are reported as text, not as an integer.
            type = k_string;
            for (uint64_t i = 0; i < size; ++i)
                if (!std::isprint(value[i])) type = k_unsigned;
        }
        const char* dotted = name_of(item);
        const std::string_view name =
            dotted ? std::string_view(dotted) : std::string_view(reinterpret_cast<const char*>(item), 4);
        switch (type) {
            case k_container:
                // Reported before the contents are checked, so a failure inside leaves this start
                // without a matching end.
                if (cb.on_container_start) cb.on_container_start(cb.user, name);
                if (parse(value, size_t(size), cb, depth + 1) != 0) return -1;
                if (cb.on_container_end) cb.on_container_end(cb.user, name);
                break;
            case k_string:
                if (cb.on_string)
                    cb.on_string(cb.user, name, std::string_view(reinterpret_cast<const char*>(value), size_t(size)));
                break;
            case k_version:
                // Two 16-bit big-endian numbers: 00 02 00 03 gives "2.3". The longest text,
                // "65535.65535", has 11 characters and fits the buffer. A value under 4 bytes is
                // not reported, and bytes past the fourth are ignored.
                if (size >= 4 && cb.on_string) {
                    char text[16];
                    const int n = std::snprintf(text, sizeof text, "%u.%u", unsigned(value[0] << 8 | value[1]),
                                                unsigned(value[2] << 8 | value[3]));
                    cb.on_string(cb.user, name, std::string_view(text, size_t(n)));
                }
                break;
            case k_date:
                if (size == 4) {
                    if (cb.on_date) cb.on_date(cb.user, name, be32(value));
                } else if (cb.on_data) {
                    cb.on_data(cb.user, name, value, size_t(size));
                }
                break;
            case k_data:
                if (cb.on_data) cb.on_data(cb.user, name, value, size_t(size));
                break;
            case k_signed:
            case k_unsigned: report_integer(cb, name, type == k_signed, value, size_t(size)); break;
            default: break;
        }
        // Moves on by the declared length, whatever the case above read or reported.
        pos = end;
    }
    return pos == length ? 0 : -1;
}

}  // namespace

int dmap_parse(const dmap_callbacks& callbacks, const uint8_t* data, size_t length) {
    // Null is accepted with length 0, which counts as an empty list and returns 0.
    if (!data && length) return -1;
    return parse(data, length, callbacks, 0);
}
