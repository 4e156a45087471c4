/*
 * Keeps whitelists of number pairs, one per section, filled from an XML description and asked by
 * section. ParseDescription extracts the texts and parses them before taking the lock, then swaps
 * all lists in together, so a lookup never meets a half-replaced set. The IsIn functions ask the
 * one store of the process; until that store is filled, its lists are empty and they answer false.
 */
#include "orrery/orrery/source/core/description_store.h"

#include <tinyxml2.h>

#include <cstring>
#include <sstream>

namespace Orrery {

namespace {

// A name's position is the index its list is stored under, and Contains uses the section's value
// as that index, so the two orders must agree.
constexpr const char* kSectionNames[kWhitelistSections] = {"camera preset", "camera intelligent zoom",
                                                           "camera people count", "camera whiteboard"};

bool AttributeIs(const tinyxml2::XMLElement* e, const char* name, const char* value) {
    const char* v = e->Attribute(name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

// Created by the program's static initialisation, so the store exists from
// start-up.
[[maybe_unused]] DescriptionStore& g_store_at_start = GetDescriptionStore();

}  // namespace

// The local static is built on the first call, so static initialisers elsewhere can call this and
// still get a finished store.
DescriptionStore& GetDescriptionStore() {
    static DescriptionStore store;
    return store;
}

void DescriptionStore::Replace(std::vector<WhitelistEntry> lists[kWhitelistSections]) {
    CAutoLock lock(lock_);
    // The old lists end up in the caller's array, so they are freed after the lock is released.
    for (int i = 0; i < kWhitelistSections; ++i) lists_[i].swap(lists[i]);
}

bool DescriptionStore::Contains(WhitelistSection section, uint32_t first, uint32_t second) {
    CAutoLock lock(lock_);
    for (const WhitelistEntry& e : lists_[static_cast<int>(section)]) {
        // A half without its flag matches every number. The entry from "1a:*" accepts first 26
        // with any second.
        if ((e.hasFirst != 1 || e.first == first) && (e.hasSecond != 1 || e.second == second)) return true;
    }
    return false;
}

// Empty pieces are kept: "a;;b" gives three parts, and an empty text gives one empty part.
void SplitString(char separator, const std::string& text, std::vector<std::string>* out) {
    out->clear();
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            out->push_back(text.substr(start));
            return;
        }
        out->push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

uint32_t ParseHexUInt(const std::string& text) {
    std::istringstream in(text);
    uint32_t value = 0;
    in >> std::hex >> value;
    // Empty text, text without leading hex digits and numbers too large for 32 bits all give 0.
    // Characters after valid digits are ignored.
    return in.fail() ? 0 : value;
}

std::vector<WhitelistEntry> ParseWhitelist(const std::string& text) {
    std::vector<WhitelistEntry> entries;
    std::vector<std::string> items, parts;
    SplitString(';', text, &items);
    for (const std::string& item : items) {
        SplitString(':', item, &parts);
        // Also drops the empty item after a closing semicolon: "1a:2b;*:3;" gives two entries, 26
        // with 43 and anything with 3.
        if (parts.size() != 2) continue;
        WhitelistEntry e{};
        // Only a bare star is a wildcard. With a space beside it, the text is parsed as a number,
        // gives 0, and the entry then matches only 0.
        if (parts[0] != "*") {
            e.hasFirst = 1;
            e.first = ParseHexUInt(parts[0]);
        }
        if (parts[1] != "*") {
            e.hasSecond = 1;
            e.second = ParseHexUInt(parts[1]);
        }
        entries.push_back(e);
    }
    return entries;
}

bool ExtractWhitelistTexts(const char* xml_text, std::string out[kWhitelistSections]) {
    if (xml_text == nullptr) return false;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(xml_text, std::strlen(xml_text)) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* protocol = doc.FirstChildElement("protocol");
    if (protocol == nullptr || !AttributeIs(protocol, "name", "orrery description")) return false;
    int ver = 0;
    if (protocol->QueryIntAttribute("ver", &ver) != tinyxml2::XML_SUCCESS || ver == 0) return false;
    // Cleared only once the document is accepted, so a false result leaves the caller's texts
    // alone, and sections missing from the document come out empty.
    for (int i = 0; i < kWhitelistSections; ++i) out[i].clear();
    for (const tinyxml2::XMLElement* node = protocol->FirstChildElement("node"); node != nullptr;
         node = node->NextSiblingElement("node")) {
        const char* name = node->Attribute("name");
        if (name == nullptr) continue;  // a section without a name is skipped
        int section = -1;
        for (int i = 0; i < kWhitelistSections; ++i) {
            if (std::strcmp(name, kSectionNames[i]) == 0) section = i;
        }
        if (section < 0) continue;
        for (const tinyxml2::XMLElement* ele = node->FirstChildElement("ele"); ele != nullptr;
             ele = ele->NextSiblingElement("ele")) {
            if (!AttributeIs(ele, "name", "orrery standard whitelist")) continue;
            const char* value = ele->Attribute("value");
            if (value == nullptr) continue;  // an item without a list is skipped
            // Assigned, not appended: if a section has several lists, the last one counts.
            out[section] = value;
        }
    }
    return true;
}

void ParseDescription(DescriptionStore& store, const char* xml_text) {
    std::string texts[kWhitelistSections];
    // A rejected document keeps the lists already in the store, while an accepted one that lacks a
    // section empties that section's list.
    if (!ExtractWhitelistTexts(xml_text, texts)) return;
    std::vector<WhitelistEntry> lists[kWhitelistSections];
    for (int i = 0; i < kWhitelistSections; ++i) lists[i] = ParseWhitelist(texts[i]);
    store.Replace(lists);
}

bool IsInCameraPresetWhitelist(uint32_t first, uint32_t second) {
    return GetDescriptionStore().Contains(WhitelistSection::kCameraPreset, first, second);
}
bool IsInAutoFramingWhitelist(uint32_t first, uint32_t second) {
    return GetDescriptionStore().Contains(WhitelistSection::kAutoFraming, first, second);
}
bool IsInPeopleCountWhitelist(uint32_t first, uint32_t second) {
    return GetDescriptionStore().Contains(WhitelistSection::kPeopleCount, first, second);
}
bool IsInWhiteboardWhitelist(uint32_t first, uint32_t second) {
    return GetDescriptionStore().Contains(WhitelistSection::kWhiteboard, first, second);
}

}  // namespace Orrery
