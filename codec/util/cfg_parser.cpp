/*
 * Turns ini-like text into a map from "section:key" to text and reads it back as numbers or
 * strings. The two loaders join physical lines that end in a backslash, pass each logical line to
 * ParseLine and store the entries it finds; the section string lives outside the loop because a
 * header applies to the entries after it. Loading adds to what is already stored, so a later load
 * or SetValue replaces an equal key. LoadFile reports problems with line numbers, while LoadText
 * drops bad lines quietly.
 */
#include "codec/util/cfg_parser.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace ns_util {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Removes all trailing white space in place; answers the new length.
size_t trim_right(char* buf) {
    size_t n = std::strlen(buf);
    while (n > 0 && is_trailing_space(buf[n - 1])) buf[--n] = '\0';
    return n;
}

}  // namespace

std::string rvcCCfgParserBasic::TrimText(const std::string& text) {
    std::string s(text.c_str());  // cut at the first NUL
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    size_t e = s.size();
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// The order of the tests decides the result: comment, then header, then the quoted forms before
// the bare one, so that "a;b" in quotes keeps its semicolon while 24 ; note yields 24. A line
// without an equals sign or without a key is an error, and section, key and value then keep their
// old contents.
int32_t rvcCCfgParserBasic::ParseLine(const char* line, std::string& section, std::string& key, std::string& value) {
    const std::string t = TrimText(line ? line : "");
    if (t.empty()) return kind_empty;
    if (t[0] == '#' || t[0] == ';') return kind_comment;
    // The scan widths of 1024 write up to 1024 characters and a NUL; change text_limit and the
    // patterns together.
    char kb[text_limit + 1], vb[text_limit + 1];
    if (t[0] == '[' && t.back() == ']') {
        if (std::sscanf(t.c_str(), "[%1024[^]]", vb) == 1) section = lower(TrimText(vb));
        return kind_section;
    }
    static const char* const with_value[] = {"%1024[^=] = \"%1024[^\"]\"", "%1024[^=] = '%1024[^']'",
                                             "%1024[^=] = %1024[^;#]"};
    for (const char* pattern : with_value) {
        kb[0] = vb[0] = '\0';
        if (std::sscanf(t.c_str(), pattern, kb, vb) == 2) {
            key = lower(TrimText(kb));
            value = TrimText(vb);
            // The quoted patterns need at least one character between the quotes, so an empty pair
            // falls through to the bare pattern and arrives here as two quote characters.
            if (value == "\"\"" || value == "''") value.clear();
            return kind_value;
        }
    }
    // Reached when nothing usable follows the equals sign, as in key = alone or key = ; note. Such
    // a key is stored with empty text, not treated as absent.
    static const char* const without_value[] = {"%1024[^=] = %1024[;#]", "%1024[^=] %1024[=]"};
    for (const char* pattern : without_value) {
        kb[0] = vb[0] = '\0';
        if (std::sscanf(t.c_str(), pattern, kb, vb) == 2) {
            key = lower(TrimText(kb));
            value.clear();
            return kind_value;
        }
    }
    return kind_error;
}

void rvcCCfgParserBasic::Report(const char* format, ...) {
    char text[2 * line_buffer + 512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stderr);
    diagnostics_.emplace_back(text);
}

void rvcCCfgParserBasic::Store(const std::string& section, const std::string& key, const std::string& value,
                               int32_t line) {
    const std::string joined = section + ":" + key;
    entries_[joined] = value;
    lines_[joined] = line;
}

void rvcCCfgParserBasic::LoadFile(const char* path) {
    std::FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) {
        Report("cannot open input file %s\n", path ? path : "(null)");
        return;
    }
    char buf[line_buffer];
    size_t c = 0;
    int32_t line_no = 0;
    std::string section, key, value;
    std::set<std::string> sections_seen;
    for (;;) {
        // One physical line into buf + c, at most line_buffer - c - 1 bytes.
        size_t n = c;
        bool newline = false, nul = false, any = false;
        int ch = 0;
        while (n + 1 < line_buffer && (ch = std::fgetc(f)) != EOF) {
            any = true;
            if (ch == '\0') nul = true;
            buf[n++] = static_cast<char>(ch);
            if (ch == '\n') {
                newline = true;
                break;
            }
        }
        buf[n] = '\0';
        if (!any) break;
        ++line_no;
        // A missing newline is accepted only at the end of the file; elsewhere it means the buffer
        // filled up.
        const bool at_end = !newline && std::feof(f);
        if (nul) {
            // A NUL byte cuts the line in two; the text after it would be lost silently.
            if (buf[c] == '\0' && c == 0) Report("file length error %s\n", path);
            else Report("null byte in %s (%d)\n", path, line_no);
            break;
        }
        const size_t L = std::strlen(buf);
        if (L == 1 && buf[0] == '\n') {
            c = 0;
            continue;
        }
        if (!newline && !at_end) {
            Report("input line too long in %s (%d)\n", path, line_no);
            break;
        }
        const size_t kept = trim_right(buf);
        if (kept > 0 && buf[kept - 1] == '\\') {
            c = kept - 1;  // the next physical line is read over the backslash
            continue;
        }
        const int32_t kind = ParseLine(buf, section, key, value);
        if (kind == kind_error) {
            Report("syntax error in %s (%d):\n", path, line_no);
            Report("-> %s\n", buf);
        } else if (kind == kind_value) {
            // For a joined entry this is the number of its last physical line.
            Store(section, key, value, line_no);
        } else if (kind == kind_section && buf[0] == '[') {
            // Sections that appear twice merge; say so, since a later key may
            // silently replace an earlier one.
            if (!sections_seen.insert(section).second)
                Report("duplicate section [%s] in %s (%d)\n", section.c_str(), path, line_no);
        }
        c = 0;
        buf[0] = '\0';
    }
    std::fclose(f);
}

char* rvcCCfgParserBasic::ReadTextLine(char* destination, int32_t n, const char** cursor) {
    if (!destination || n < 1 || !cursor || !*cursor || !**cursor) return nullptr;
    const char* from = *cursor;
    int32_t copied = 0;
    while (copied < n - 1 && from[copied]) {
        destination[copied] = from[copied];
        if (from[copied++] == '\n') break;
    }
    destination[copied] = '\0';
    *cursor = from + copied;
    return destination;
}

void rvcCCfgParserBasic::LoadText(const char* text) {
    if (!text || !*text) return;
    const char* cursor = text;
    char buf[line_buffer];
    size_t c = 0;
    std::string section, key, value;
    // Up to and including the newline, at most 1023 - c characters a read.
    while (ReadTextLine(buf + c, static_cast<int32_t>(line_buffer - c), &cursor)) {
        const size_t read = std::strlen(buf + c);
        const bool newline = read > 0 && buf[c + read - 1] == '\n';
        if (!newline && *cursor) break;  // did not fit
        const size_t kept = trim_right(buf);
        if (kept <= 1) {
            c = 0;
            continue;
        }
        // On the last line the backslash has nothing to join and stays in the text. kept is at
        // most 1023, so at least two bytes remain for the next read and the loop always moves on.
        if (buf[kept - 1] == '\\' && *cursor) {
            c = kept - 1;
            continue;
        }
        if (ParseLine(buf, section, key, value) == kind_value) Store(section, key, value, 0);
        c = 0;
    }
}

int32_t rvcCCfgParserBasic::GetInt(const char* key, int32_t default_value) const {
    const auto it = entries_.find(key ? key : "");
    if (it == entries_.end()) return default_value;
    errno = 0;
    // Base 0 accepts 0x10 as 16 and 010 as 8. Text without a number gives 0, not the default, and
    // the value is clamped to the 32-bit range.
    const long long v = std::strtoll(it->second.c_str(), nullptr, 0);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

const char* rvcCCfgParserBasic::GetString(const char* key, const char* default_value) const {
    const auto it = entries_.find(key ? key : "");
    // Points into the stored string, so it lasts only until that entry is set again or the parser
    // goes.
    return it == entries_.end() ? default_value : it->second.c_str();
}

double rvcCCfgParserBasic::GetDouble(const char* key, double default_value) const {
    const auto it = entries_.find(key ? key : "");
    if (it == entries_.end()) return default_value;
    return std::strtod(it->second.c_str(), nullptr);
}

// The key is stored as given, not lowercased. Erasing the line number makes LineOf answer 0, which
// marks a value that did not come from a file.
void rvcCCfgParserBasic::SetValue(const char* key, const char* value) {
    if (!key) return;
    entries_[key] = value ? value : "";
    lines_.erase(key);
}

int32_t rvcCCfgParserBasic::LineOf(const char* key) const {
    const auto it = lines_.find(key ? key : "");
    return it == lines_.end() ? 0 : it->second;
}

}  // namespace ns_util
