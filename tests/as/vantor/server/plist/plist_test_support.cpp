/*
 * Builds random property-list values, renders a value as one line of text for comparison, and
 * moves lists between memory, disk and the Python oracle. A test draws a tree with randomTree,
 * turns it into bytes with toBinary or toXml, stores them in a TempDir and passes the path to
 * runOracle, whose output it compares with canonical. The random helpers share the caller's
 * generator, so the order and number of draws decide which tree a seed gives.
 */
#include "tests/as/vantor/server/plist/plist_test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace plist_test {
namespace {

using test_support::to_hex;

std::string realText(double v) {
    if (std::isnan(v)) return "rnan;";
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char buf[32];
    std::snprintf(buf, sizeof buf, "r%016llx;", static_cast<unsigned long long>(bits));
    return buf;
}

// Hex keeps line breaks, zero bytes and the canonical text's own punctuation out of the output,
// which the tests split into lines.
std::string stringText(const std::string& s) { return "s" + to_hex(s.data(), s.size()) + ";"; }

const char* const kPools[] = {
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.,:;!?<>&\"'/\r",
    "\u00e9\u00fc\u00df\u00f1\u00c5\u00e7",
    "\u6f22\u5b57\u304b\u306a\u30ab\u30ca\u0416\u05d0\u0627",
    "\U0001F600\U0001F680\U00010348",
};

// Code points of a UTF-8 pool, each as its UTF-8 bytes.
std::vector<std::string> splitUtf8(const char* text) {
    std::vector<std::string> out;
    for (const char* p = text; *p;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The lead byte alone gives the length, so the pool must be well-formed UTF-8; a stray
        // continuation byte would be taken for a two-byte lead.
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.emplace_back(p, n);
        p += n;
    }
    return out;
}

std::string randomString(std::mt19937_64& rng, const TreeOptions& options) {
    static const std::vector<std::vector<std::string>> pools = [] {
        std::vector<std::vector<std::string>> p;
        for (const char* pool : kPools) p.push_back(splitUtf8(pool));
        // Added apart from kPools because splitUtf8 stops at a zero byte. This pool must stay
        // last: poolCount leaves out the last one when control characters are off.
        p.push_back({std::string(1, '\0'), "\x01", "\x1f", "\t"});
        return p;
    }();
    const size_t poolCount = options.controlCharacters ? pools.size() : pools.size() - 1;
    // Counted in code points, not bytes. The binary form holds a count up to 14 in the marker byte
    // and puts a larger one in an integer after it, so 14, 15 and 16 cover both sides of that
    // switch.
    const size_t lengths[] = {0, 1, 3, 14, 15, 16, 40, 300};
    const size_t n = rng() % 3 == 0 ? lengths[rng() % 8] : rng() % 20;
    const size_t firstPool = rng() % poolCount;
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const auto& pool = pools[rng() % 2 ? firstPool : rng() % poolCount];
        s += pool[rng() % pool.size()];
    }
    return s;
}

boost::any randomInteger(std::mt19937_64& rng) {
    static const long long special[] = {0,           1,          -1,         255,        256,
                                        65535,       65536,      2147483647, 4294967295, 4294967296,
                                        INT64_MAX,   INT64_MIN,  -256,       -65537};
    // The random shift spreads values over all widths: a shift of 60 leaves 0 to 15, while a shift
    // of 0 can set the top bit and give a negative number. The modulus 14 must match the size of
    // the table.
    const long long v = rng() % 3 == 0 ? special[rng() % 14] : static_cast<long long>(rng() >> (rng() % 64));
    switch (rng() % 7) {
    case 6: {  // 2^63 .. 2^64 - 1, held unsigned as the readers hold it
        static const unsigned long long edges[] = {9223372036854775808ULL, 18446744073709551615ULL};
        return rng() % 3 == 0 ? edges[rng() % 2] : static_cast<unsigned long long>(rng() | (uint64_t{1} << 63));
    }
    case 0:
        // The casts pick the type that boost::any holds, and narrowing may change the value: 65535
        // as a short becomes -1.
        return static_cast<int>(v);
    case 1:
        return static_cast<short>(v);
    case 2:
        return static_cast<long>(v);
    default:
        return v;
    }
}

boost::any randomReal(std::mt19937_64& rng) {
    static const double special[] = {0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, INFINITY, -INFINITY, NAN};
    if (rng() % 4 == 0) return static_cast<float>(static_cast<double>(rng() % 100000) / 7.0);
    if (rng() % 3 == 0) return special[rng() % 9];
    for (;;) {
        const uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Random bit patterns that are NaN are drawn again, so NaN comes only from the table
        // above.
        if (!std::isnan(v)) return v;
    }
}

boost::any randomValue(std::mt19937_64& rng, const TreeOptions& options, int depth) {
    // At maxDepth only the six scalar cases remain, which ends the recursion. Above it, four draws
    // in ten give a container.
    const int kinds = depth < options.maxDepth ? 10 : 6;
    switch (rng() % kinds) {
    case 0:
        return randomString(rng, options);
    case 1:
        return randomInteger(rng);
    case 2:
        return randomReal(rng);
    case 3:
        return rng() % 2 == 0;
    case 4: {
        Plist::Data data(rng() % 3 == 0 ? 15 + rng() % 2 : rng() % 120);
        for (char& c : data) c = static_cast<char>(rng());
        return data;
    }
    case 5: {
        Plist::Date date;  // 1900 .. 2199
        date.setSeconds(-2208988800LL + static_cast<long long>(rng() % 9467107200ULL));
        return date;
    }
    case 6:
    case 7: {
        Plist::Array array(rng() % 3 == 0 ? 15 + rng() % 2 : rng() % 8);
        for (auto& element : array) element = randomValue(rng, options, depth + 1);
        return array;
    }
    default: {
        Plist::Dictionary dict;
        const size_t n = rng() % 3 == 0 ? 15 + rng() % 2 : rng() % 8;
        // A repeated key replaces the earlier entry, so the dictionary may hold fewer than n.
        // Since C++17 the right side is evaluated first: the value is drawn before its key.
        for (size_t i = 0; i < n; ++i) dict[randomString(rng, options)] = randomValue(rng, options, depth + 1);
        return dict;
    }
    }
}

}  // namespace

// The text depends on kind and value, not on the held type: an int 5 and a long long 5 both give
// "i5;". Keys are written like strings and entries follow the dictionary's iteration order, so a =
// 1 becomes "{s61;i1;}".
std::string canonical(const boost::any& value) {
    switch (Plist::writableKind(value)) {
    case Plist::Kind::Integer:
        return "i" + Plist::integerValue(value).text() + ";";
    case Plist::Kind::Dictionary: {
        std::string out = "{";
        for (const auto& [key, entry] : boost::any_cast<const Plist::Dictionary&>(value))
            out += stringText(key) + canonical(entry);
        return out + "}";
    }
    case Plist::Kind::String:
        return stringText(boost::any_cast<const std::string&>(value));
    case Plist::Kind::Array: {
        std::string out = "[";
        for (const auto& element : boost::any_cast<const Plist::Array&>(value)) out += canonical(element);
        return out + "]";
    }
    case Plist::Kind::Data: {
        const auto& data = boost::any_cast<const Plist::Data&>(value);
        return "d" + to_hex(data.data(), data.size()) + ";";
    }
    case Plist::Kind::Real:
        return realText(Plist::realValue(value));
    case Plist::Kind::Date:
        return "D" + std::to_string(boost::any_cast<const Plist::Date&>(value).seconds()) + ";";
    case Plist::Kind::Boolean:
        return boost::any_cast<bool>(value) ? "t" : "f";
    case Plist::Kind::None:
        break;
    }
    return "?";
}

boost::any randomTree(std::mt19937_64& rng, const TreeOptions& options) {
    Plist::Dictionary root;
    const size_t n = 1 + rng() % 7;
    // Starts at depth 1 because the root is depth 0; with maxDepth 4, containers can appear at
    // depths 1 to 3.
    for (size_t i = 0; i < n; ++i) root[randomString(rng, options)] = randomValue(rng, options, 1);
    return root;
}

test_support::run_result runOracle(const std::vector<std::string>& args) {
    return test_support::run_python_file(test_support::source_path("tests/as/vantor/server/plist/plist_oracle.py"), args);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plist-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which in a destructor
    // would end the test program.
    std::filesystem::remove_all(dir_, ignored);
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream file(path, std::ios::binary);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers both
    // opening and writing.
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty string, not an exception.
    out << file.rdbuf();
    return out.str();
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// Objects must already hold their references in refWidth bytes; here that width only goes into the
// trailer. For objects D1 01 02, 51 61 and 10 01, the offsets are 8, 11 and 13 and the table
// starts at 15.
std::string binaryList(const std::vector<std::string>& objects, unsigned offsetWidth, unsigned refWidth) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const uint64_t table = out.size();
    auto put = [&out](uint64_t v, unsigned width) {
        // Big-endian. Widths above 8 get leading zeros, which avoids shifting a 64-bit value too
        // far; a width too small for the value drops its high bytes.
        for (unsigned i = width; i-- > 0;) out += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
    };
    for (const uint64_t offset : offsets) put(offset, offsetWidth);
    // Six zero bytes, two widths and three 8-byte numbers make up the 32-byte trailer.
    out.append(6, '\0');
    out += static_cast<char>(offsetWidth);
    out += static_cast<char>(refWidth);
    put(objects.size(), 8);
    put(0, 8);
    put(table, 8);
    return out;
}

int readCode(const std::string& data, std::string* message) {
    boost::any out = std::string("untouched");
    try {
        Plist::readBuffer(data.data(), data.size(), out);
        return Plist::kOk;
    } catch (const Plist::Error& e) {
        // Set before the check of the output value, so the caller has the text even when the
        // result is -1. Exceptions other than Plist::Error pass through to the test.
        if (message != nullptr) *message = e.what();
        const std::string* kept = boost::any_cast<std::string>(&out);
        if (kept == nullptr || *kept != "untouched") return -1;
        return e.code();
    }
}

std::string toBinary(const boost::any& value) {
    std::vector<char> out;
    Plist::writeBinary(value, out);
    return std::string(out.begin(), out.end());
}

std::string toXml(const boost::any& value) {
    std::vector<char> out;
    Plist::writeXml(value, out);
    return std::string(out.begin(), out.end());
}

boost::any read(const std::string& data) {
    boost::any out;
    Plist::readBuffer(data.data(), data.size(), out);
    return out;
}

}  // namespace plist_test
