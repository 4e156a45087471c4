#include <cstdlib>
#include <cstring>
#include <string>

#include <pugixml.hpp>

#include "as/vantor/server/plist/base64.h"
#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"
#include "as/vantor/server/plist/plist_forms.h"
#include "as/vantor/server/plist/plist_value.h"

namespace Plist::detail {
namespace {

// The text of an element: the value of its first child (text or CDATA).
const char* textOf(const pugi::xml_node& node) { return node.first_child().value(); }

// White space between the children of a container is layout, not content.
// (The parser keeps it only where it is an element's single child, so that a
// string of blanks keeps its blanks.)
bool isLayout(const pugi::xml_node& node) {
    if (node.type() != pugi::node_pcdata) return false;
    for (const char* p = node.value(); *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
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
    if (std::strcmp(name, "string") == 0) return std::string(textOf(node));
    if (std::strcmp(name, "integer") == 0) return std::strtoll(textOf(node), nullptr, 10);
    if (std::strcmp(name, "real") == 0) return std::atof(textOf(node));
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
        doc.load_buffer(data, size, pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result)
        throw Error(std::string("Plist: XML parsed with error ") + result.description(), kXmlParse);
    const pugi::xml_node root = doc.child("plist");
    return readNode(nextContent(root.first_child()), 0);
}

}  // namespace Plist::detail
