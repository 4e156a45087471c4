/*
 * Trims and cuts views without touching the source text; the cutter copies its pieces into
 * strings, so they outlive the input.
 */
#include "as/vantor/server/transport/air_text.h"

#include <cctype>

std::string_view trim_text(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

void split_text(std::string_view text, std::string_view separator, std::vector<std::string>& out) {
    if (!separator.empty()) {
        for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
            out.emplace_back(trim_text(text.substr(0, at)));
            text.remove_prefix(at + separator.size());
        }
    }
    // "a, b," cut at "," gives "a" and "b"; a rest of blanks still adds an empty string.
    if (!text.empty()) out.emplace_back(trim_text(text));
}
