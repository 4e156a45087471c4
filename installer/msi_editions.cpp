/*
 * Answers questions about related product editions from a text table in the configuration folder,
 * and compares their version texts with a fixed threshold. Each lookup first asks BindMsi whether
 * the folder is known and then reads the table afresh, so edits show at the next call and nothing
 * is cached. The version functions work on text alone and do not touch the table.
 */
#include "installer/msi_editions.h"

#include "compat/paths/paths.h"

#include <fstream>
#include <sstream>

namespace {

// One "product-code version" row of the table.
struct MsiRow {
    std::string productCode;
    std::string version;
};

std::string MsiTablePath() {
    const std::string config = compat::config_folder();
    return config.empty() ? std::string() : config + "/vantor/msi-related-products";
}

// An absent file yields no rows, because the stream starts out failed and the loop is not entered.
std::vector<MsiRow> ReadMsiTable(const std::string& path) {
    std::vector<MsiRow> rows;
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        std::istringstream fields(line);
        MsiRow row;
        // Blank lines are skipped. A row with a code alone is kept with an empty version, and
        // anything after the second field is ignored.
        if (!(fields >> row.productCode)) continue;
        fields >> row.version;
        if (row.version.size() > kMsiVersionChars) row.version.resize(kMsiVersionChars);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

bool BindMsi() { return !MsiTablePath().empty(); }

int EnumRelatedMsiProducts(std::vector<std::string>& productCodes) {
    productCodes.clear();
    if (!BindMsi()) return -1;
    for (MsiRow& row : ReadMsiTable(MsiTablePath())) productCodes.push_back(std::move(row.productCode));
    return 0;
}

int GetMsiProductVersion(std::string_view productCode, std::string& version) {
    if (!BindMsi()) return -1;
    for (MsiRow& row : ReadMsiTable(MsiTablePath())) {
        // The match is exact, including letter case, and the first row with the code wins.
        // `version` is written only on a match.
        if (row.productCode == productCode) {
            version = std::move(row.version);
            return 0;
        }
    }
    return kMsiErrorUnknownProduct;
}

bool IsDottedVersion(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    int dots = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (i > 0 && text[i - 1] == '.') return false;
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 2;
}

uint64_t ParseDecimal(std::string_view text, std::size_t length) {
    if (length > text.size() || length > 65536) return 0;
    uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Capping at 2^60 keeps the next value * 10 + 9 within 64 bits, so long digit runs cannot
        // wrap round to a small number. Two numbers above the cap compare as equal.
        if (value > (uint64_t{1} << 60)) value = uint64_t{1} << 60;
    }
    return value;
}

bool IsAtLeastThresholdVersion(std::string_view text) {
    std::string_view threshold = kMsiThresholdVersion;
    if (!IsDottedVersion(text) || !IsDottedVersion(threshold)) return false;
    for (int part = 0; part < 3; ++part) {
        const auto a = text.find('.');
        const auto b = threshold.find('.');
        const uint64_t x = ParseDecimal(text, a == std::string_view::npos ? text.size() : a);
        const uint64_t y = ParseDecimal(threshold, b == std::string_view::npos ? threshold.size() : b);
        // The first differing part decides: 5.1.3 passes against 5.0.24951 because 1 > 0, while
        // 5.0.9999 fails at the third part. Equal versions fall through to true.
        if (x != y) return x > y;
        text = a == std::string_view::npos ? std::string_view() : text.substr(a + 1);
        threshold = b == std::string_view::npos ? std::string_view() : threshold.substr(b + 1);
    }
    return true;
}
