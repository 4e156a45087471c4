// The process-wide store of the camera-feature device whitelists, filled from
// the media-graph description document (XML) that the framework's entry point
// hands over, and the queries that ask whether a pair of identifiers is on a
// feature's whitelist. Any thread may parse and query: one lock guards the
// four lists, held only to swap them in or to walk one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

struct WhitelistEntry {
    uint32_t hasFirst;   // 0: any first identifier
    uint32_t first;
    uint32_t hasSecond;  // 0: any second identifier
    uint32_t second;
};

enum class WhitelistSection : int { kCameraPreset = 0, kAutoFraming = 1, kPeopleCount = 2, kWhiteboard = 3 };
inline constexpr int kWhitelistSections = 4;

class DescriptionStore {
public:
    DescriptionStore() { lock_.Init(0); }
    DescriptionStore(const DescriptionStore&) = delete;
    DescriptionStore& operator=(const DescriptionStore&) = delete;

    // Replaces all four lists (under the lock).
    void Replace(std::vector<WhitelistEntry> lists[kWhitelistSections]);
    bool Contains(WhitelistSection section, uint32_t first, uint32_t second);

private:
    CCriticalSection lock_;
    std::vector<WhitelistEntry> lists_[kWhitelistSections];
};

// The one store of the process, created on first use.
DescriptionStore& GetDescriptionStore();

// Parses a NUL-terminated document; a document that does not qualify (bad
// XML, no "protocol" named "orrery description" with a non-zero "ver")
// leaves the store unchanged.
void ParseDescription(DescriptionStore& store, const char* xml_text);

// The list text of each section as the document gives it (the last
// qualifying item of a section wins; a missing section gives ""). False when
// the document does not qualify.
bool ExtractWhitelistTexts(const char* xml_text, std::string out[kWhitelistSections]);

// "first:second;first:second;...": each part a hexadecimal number or "*".
std::vector<WhitelistEntry> ParseWhitelist(const std::string& text);
void SplitString(char separator, const std::string& text, std::vector<std::string>* out);
// Hexadecimal, leading white space skipped, stops at the first non-digit;
// 0 when no number can be read (or it does not fit 32 bits).
uint32_t ParseHexUInt(const std::string& text);

bool IsInCameraPresetWhitelist(uint32_t first, uint32_t second);
bool IsInAutoFramingWhitelist(uint32_t first, uint32_t second);
bool IsInPeopleCountWhitelist(uint32_t first, uint32_t second);
bool IsInWhiteboardWhitelist(uint32_t first, uint32_t second);

}  // namespace Orrery
