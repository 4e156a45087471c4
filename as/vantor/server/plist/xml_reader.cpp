#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <locale.h>

#include <pugixml.hpp>

#include "as/vantor/server/plist/base64.h"
#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"
#include "as/vantor/server/plist/plist_forms.h"
#include "as/vantor/server/plist/plist_value.h"
#include "as/vantor/server/plist/xml_chars.h"

namespace Plist::detail {
namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void notXml(const char* what) {
    throw Error(std::string("Plist: XML parsed with error ") + what, kXmlParse);
}

// Appends character data with its references expanded: the five predefined
// entities and character references to XML characters. Anything else (a
// reference to U+0000 included, which would cut the text) makes the document
// malformed.
void appendExpanded(std::string& out, const char* p) {
    constexpr size_t kLongestReference = 10;  // "#x10FFFF" and a margin
    while (*p != '\0') {
        const char* amp = std::strchr(p, '&');
        if (amp == nullptr) {
            out += p;
            return;
        }
        out.append(p, amp);
        const char* semi = amp + 1;
        while (*semi != '\0' && *semi != ';' && semi - amp <= static_cast<ptrdiff_t>(kLongestReference)) ++semi;
        if (*semi != ';') notXml("Unterminated reference");
        const std::string_view name(amp + 1, static_cast<size_t>(semi - amp - 1));
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t codePoint = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, hex ? 16 : 10);
            const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
            if (!whole || !isXmlChar(codePoint)) notXml("Invalid character reference");
            appendUtf8(out, codePoint);
        } else {
            notXml("Undefined entity");
        }
        p = semi + 1;
    }
}

// The text of a value element: its text and CDATA children joined (comments
// and processing instructions are not kept by the parser, so "a<!--x-->b" is
// "ab"). An element inside a value is refused, and so is text with characters
// that XML does not carry.
std::string textOf(const pugi::xml_node& node) {
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata) appendExpanded(text, child.value());
        else if (child.type() == pugi::node_cdata) text += child.value();
        else throw Error(std::string("Plist: XML element inside ") + node.name(), kXmlStructure);
    }
    if (!isXmlText(text)) notXml("Invalid character");
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
    return text;
}

[[noreturn]] void notANumber(const char* element, std::string_view text) {
    constexpr size_t kShown = 40;
    throw Error(std::string("Plist: XML ") + element + " is not a number: " +
                    std::string(text.substr(0, kShown)),
                kXmlValue);
}

// Decimal with an optional sign, or hexadecimal after "0x" / "0X"; surrounding
// white space is allowed. Values from 2^63 to 2^64 - 1 are kept unsigned;
// values beyond are refused, never clamped.
boost::any parseInteger(const std::string& raw) {
    std::string_view text = trimmed(raw);
    bool negative = false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument)
        notANumber("integer", raw);
    constexpr uint64_t kMostNegative = uint64_t{1} << 63;
    if (ec == std::errc::result_out_of_range || (negative && magnitude > kMostNegative))
        throw Error("Plist: XML integer out of range: " + std::string(trimmed(raw).substr(0, 40)),
                    kIntegerRange);
    if (negative) return static_cast<long long>(0 - magnitude);  // two's complement of the magnitude
    return makeInteger({magnitude, true});
}

// A decimal real, "inf", "infinity" or "nan" (any case) with an optional sign;
// surrounding white space is allowed. Values beyond the range of a double
// become infinity or zero, as every reader takes them.
double parseReal(const std::string& raw) {
    std::string_view text = trimmed(raw);
    std::string_view digits = text;
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
        notANumber("real", raw);
    if (ec == std::errc::result_out_of_range) {
        // Well-formed but beyond a double: the C library rounds to infinity or zero.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
        const std::string copy(digits);
        value = cLocale != locale_t{} ? strtod_l(copy.c_str(), nullptr, cLocale) : std::strtod(copy.c_str(), nullptr);
    }
    return value;
}

// White space between the children of a container is layout, not content.
bool isLayout(const pugi::xml_node& node) {
    if (node.type() != pugi::node_pcdata) return false;
    for (const char* p = node.value(); *p; ++p)
        if (!isXmlSpace(*p)) return false;
    return true;
}

pugi::xml_node nextContent(pugi::xml_node node) {
    while (node && isLayout(node)) node = node.next_sibling();
    return node;
}

boost::any readNode(const pugi::xml_node& node, int depth);

boost::any readDict(const pugi::xml_node& node, int depth) {
    Dictionary dict;
    for (pugi::xml_node keyNode = nextContent(node.first_child()); keyNode;
         keyNode = nextContent(keyNode.next_sibling())) {
        if (std::strcmp(keyNode.name(), "key") != 0)
            throw Error("Plist: XML dictionary key expected but not found", kXmlStructure);
        const std::string key = textOf(keyNode);
        const pugi::xml_node valueNode = nextContent(keyNode.next_sibling());
        if (!valueNode)
            throw Error("Plist: XML dictionary value expected for key " + key + "but not found",
                        kXmlStructure);
        if (std::strcmp(valueNode.name(), "key") == 0)
            throw Error("Plist: XML dictionary value expected for key " + key +
                            "but found another key node",
                        kXmlStructure);
        dict[key] = readNode(valueNode, depth + 1);
        keyNode = valueNode;
    }
    return dict;
}

boost::any readArray(const pugi::xml_node& node, int depth) {
    Array array;
    for (pugi::xml_node child = nextContent(node.first_child()); child;
         child = nextContent(child.next_sibling()))
        array.push_back(readNode(child, depth + 1));
    return array;
}

boost::any readNode(const pugi::xml_node& node, int depth) {
    if (depth > kMaxDepth) throw Error("Plist: nesting too deep", kTooDeep);
    const char* name = node.name();
    if (std::strcmp(name, "dict") == 0) return readDict(node, depth);
    if (std::strcmp(name, "array") == 0) return readArray(node, depth);
    if (std::strcmp(name, "string") == 0) return textOf(node);
    if (std::strcmp(name, "integer") == 0) return parseInteger(textOf(node));
    if (std::strcmp(name, "real") == 0) return parseReal(textOf(node));
    if (std::strcmp(name, "true") == 0) return true;
    if (std::strcmp(name, "false") == 0) return false;
    if (std::strcmp(name, "data") == 0) return base64Decode(textOf(node));
    if (std::strcmp(name, "date") == 0) {
        Date date;
        date.fromText(textOf(node));
        return date;
    }
    throw Error(std::string("Plist: XML unknown node type ") + name, kXmlUnknownNode);
}

}  // namespace

boost::any readXml(const char* data, size_t size) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result =
        doc.load_buffer(data, size, (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_escapes);
    if (!result)
        throw Error(std::string("Plist: XML parsed with error ") + result.description(), kXmlParse);
    const pugi::xml_node root = doc.child("plist");
    return readNode(nextContent(root.first_child()), 0);
}

}  // namespace Plist::detail
