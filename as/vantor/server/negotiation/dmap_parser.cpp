#include "as/vantor/server/negotiation/dmap_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum kind : uint8_t { k_unsigned = 1, k_signed = 2, k_string = 3, k_data = 4, k_date = 5, k_version = 6, k_container = 7,
                      k_listing = 8 };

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
constexpr const char* unsigneds[] = {
    "abpl", "aeAI", "aeCF", "aeCI", "aeCK", "aeCM", "aeCS", "aeCU", "aeCd", "aeDP", "aeDR", "aeDV", "aeES", "aeGD",
    "aeGE", "aeGH", "aeGI", "aeGR", "aeGU", "aeGs", "aeHC", "aeHD", "aeHV", "aeK1", "aeK2", "aeMC", "aeMK", "aeMk",
    "aeND", "aeNV", "aePC", "aePI", "aePP", "aePS", "aeRD", "aeRP", "aeRS", "aeRU", "aeRf", "aeSE", "aeSF", "aeSG",
    "aeSI", "aeSP", "aeSU", "aels", "agac", "agma", "agmi", "aprm", "apsm", "asac", "asai", "asas", "asbk", "asbo",
    "asbr", "asbt", "ascd", "asco", "ascr", "ascs", "asdb", "asdc", "asdk", "asdn", "ased", "ases", "asgp", "asgr",
    "ashp", "askp", "aslr", "asls", "aspc", "asri", "asrs", "assp", "assr", "asst", "assz", "astc", "astm", "astn",
    "asur", "asvc", "asyr", "ated", "caar", "caas", "cafe", "cafs", "caia", "canp", "cant", "caps", "carp", "cash",
    "cast", "cavc", "cave", "cavs", "ceJC", "ceJI", "ceJS", "ceJV", "cmmk", "cmsr", "cmvo", "f\215ch", "mcnm",
    "mctc", "mcti", "mcty", "mdbk", "mdst", "meds", "miid", "mikd", "mimc", "mlid", "mpco", "mper", "mrco", "mrpr",
    "msal", "msas", "msau", "msbr", "msdc", "msex", "msix", "mslr", "msma", "mspi", "msqy", "msrs", "mstm", "mstt",
    "msup", "mtco", "musr", "muty", "peak", "peki", "phgt", "pifs", "plsz", "prat", "pwth"};

struct table {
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
        std::sort(rows.begin(), rows.begin() + size,
                  [](const row& a, const row& b) { return std::memcmp(a.code, b.code, 4) < 0; });
    }
    const row* find(const uint8_t* code) const {
        const auto* end = rows.data() + size;
        const auto* it = std::lower_bound(rows.data(), end, code, [](const row& r, const uint8_t* c) {
            return std::memcmp(r.code, c, 4) < 0;
        });
        return it != end && std::memcmp(it->code, code, 4) == 0 ? it : nullptr;
    }
};

const table& codes() {
    static const table t;
    return t;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

const char* name_of(const uint8_t* code) {
    if (std::memcmp(code, "asal", 4) == 0) return "daap.songalbum";
    if (std::memcmp(code, "asar", 4) == 0) return "daap.songartist";
    if (std::memcmp(code, "minm", 4) == 0) return "dmap.itemname";
    return nullptr;
}

int parse(const uint8_t* data, size_t length, const dmap_string_callback& cb, int depth) {
    if (depth > dmap_max_depth) return -1;
    uint64_t pos = 0;
    while (pos < length) {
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
            type = k_container;
        } else {
            type = k_string;
            for (uint64_t i = 0; i < size; ++i)
                if (!std::isprint(value[i])) type = k_unsigned;
        }
        const std::string code(reinterpret_cast<const char*>(item), 4);
        const char* name = name_of(item);
        switch (type) {
            case k_container:
                if (parse(value, size_t(size), cb, depth + 1) != 0) return -1;
                break;
            case k_string:
                if (cb) cb(name ? std::string_view(name) : std::string_view(code),
                           std::string_view(reinterpret_cast<const char*>(value), size_t(size)));
                break;
            case k_version:
                if (size >= 4 && cb) {
                    char text[16];
                    const int n = std::snprintf(text, sizeof text, "%u.%u", unsigned(value[0] << 8 | value[1]),
                                                unsigned(value[2] << 8 | value[3]));
                    cb(code, std::string_view(text, size_t(n)));
                }
                break;
            default:
                break;  // numbers, dates and data are not reported
        }
        pos = end;
    }
    return pos == length ? 0 : -1;
}

}  // namespace

int dmap_parse(const uint8_t* data, size_t length, const dmap_string_callback& on_string) {
    if (!data && length) return -1;
    return parse(data, length, on_string, 0);
}
