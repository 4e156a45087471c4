#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "as/vantor/server/plist/base64.h"
#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"
#include "as/vantor/server/plist/plist_forms.h"
#include "as/vantor/server/plist/plist_value.h"
#include "as/vantor/server/plist/xml_chars.h"

namespace Plist::detail {
namespace {

constexpr char kDoctype[] =
    "plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"";

// Character data as it must stand in the document: markup characters escaped,
// CR as a character reference (a raw CR would come back as LF from every
// reader). Text that XML 1.0 cannot carry at all (other control characters,
// U+FFFE, U+FFFF, malformed UTF-8) is refused rather than written into a
// document that other readers reject, or cut.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = xmlCharLength(p + i, text.size() - i);
        if (n == 0) throw Error("Plist: text that XML cannot carry", kNotXmlText);
        switch (p[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default: out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// The document is saved without pugixml's own escaping: every text passes
// through escaped() or is plain ASCII of our own.
void setText(pugi::xml_node element, const std::string& text) {
    element.append_child(pugi::node_pcdata).set_value(escaped(text).c_str());
}

// Shortest text that reads back as the same double.
std::string realText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void writeNode(pugi::xml_node parent, const boost::any& value, int depth) {
    if (depth > kMaxDepth) throw Error("Plist: nesting too deep", kTooDeep);
    switch (writableKind(value)) {
    case Kind::Integer:
        setText(parent.append_child("integer"), integerValue(value).text());
        return;
    case Kind::Dictionary: {
        pugi::xml_node dict = parent.append_child("dict");
        for (const auto& [key, entry] : boost::any_cast<const Dictionary&>(value)) {
            setText(dict.append_child("key"), key);
            writeNode(dict, entry, depth + 1);
        }
        return;
    }
    case Kind::String:
        setText(parent.append_child("string"), boost::any_cast<const std::string&>(value));
        return;
    case Kind::Array: {
        pugi::xml_node array = parent.append_child("array");
        for (const auto& element : boost::any_cast<const Array&>(value)) writeNode(array, element, depth + 1);
        return;
    }
    case Kind::Data:
        setText(parent.append_child("data"), base64Encode(boost::any_cast<const Data&>(value)));
        return;
    case Kind::Real:
        setText(parent.append_child("real"), realText(realValue(value)));
        return;
    case Kind::Date:
        setText(parent.append_child("date"), boost::any_cast<const Date&>(value).text());
        return;
    case Kind::Boolean:
        parent.append_child(boost::any_cast<bool>(value) ? "true" : "false");
        return;
    case Kind::None:
        break;
    }
    throwCantSerialize(value);
}

}  // namespace

std::string xmlText(const boost::any& value) {
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    doc.append_child(pugi::node_doctype).set_value(kDoctype);
    pugi::xml_node plist = doc.append_child("plist");
    plist.append_attribute("version") = "1.0";
    writeNode(plist, value, 0);
    std::ostringstream out;
    doc.save(out, "\t", pugi::format_default | pugi::format_no_escapes);
    return out.str();
}

}  // namespace Plist::detail
