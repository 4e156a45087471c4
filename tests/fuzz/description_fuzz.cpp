// libFuzzer target for the media-graph description reader: any text either
// does not qualify or gives four section texts whose lists hold at most one
// entry per item; the same holds for the text read as a list itself. Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/description_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first NUL
    std::string sections[Orrery::kWhitelistSections];
    if (Orrery::ExtractWhitelistTexts(text.c_str(), sections)) {
        for (const std::string& s : sections) {
            std::vector<std::string> items;
            Orrery::SplitString(';', s, &items);
            if (Orrery::ParseWhitelist(s).size() > items.size()) std::abort();
        }
    }
    // The list syntax on its own, as the raw text gives it.
    std::vector<std::string> raw_items;
    Orrery::SplitString(';', text, &raw_items);
    if (Orrery::ParseWhitelist(text).size() > raw_items.size()) std::abort();
    Orrery::DescriptionStore store;
    Orrery::ParseDescription(store, text.c_str());
    (void)store.Contains(Orrery::WhitelistSection::kWhiteboard, 1, 2);
    (void)Orrery::ParseHexUInt(text);
    return 0;
}
