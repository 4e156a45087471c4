/*
 * Reads and edits ini text by loading the whole file on every call and scanning its lines for a
 * section and then a key. The readers take their text from read_locked() and work on a private
 * copy once the lock is gone. The writer instead holds its exclusive lock from the read to the
 * save, so an edit made by another locking writer cannot be lost in between. The small helpers
 * return views into the caller's text, which must therefore outlive them.
 */
#include "compat/profile/private_profile.h"

#include <sys/stat.h>

#include <cerrno>

#include "compat/process/file_lock.h"
#include "compat/registry/atomic_file.h"

namespace compat {

namespace {

constexpr std::size_t kMaxProfileFile = 16u * 1024u * 1024u;

// Folds only A-Z, so UTF-8 bytes above 0x7F must match exactly and the locale plays no part. The
// length check first keeps b[i] in range.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_space(std::string_view s) {
    // '\r' counts as space, which is how the readers shed the end of CRLF lines that split_lines()
    // leaves in place.
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// "/etc/a.ini" gives "/etc", "/a.ini" gives "/", and a bare "a.ini" gives ".", so there is always
// a folder to lock.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A final newline does not start another line: "a\n\nb\n" gives "a", "" and "b". A '\r' before the
// newline stays in the line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Text after the first ']' is ignored, so "[ Main ] x" names the section "Main". Without a ']' the
// line is no header, and "[]" is a header with an empty name.
std::optional<std::string_view> section_header(std::string_view line) {
    line = trim_space(line);
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim_space(line.substr(1, close - 1));
}

bool is_comment(std::string_view line) {
    line = trim_space(line);
    return !line.empty() && (line.front() == ';' || line.front() == '#');
}

// Splits at the first '=', so "a=b=c" has the key "a". It does not look for section headers;
// callers test section_header() first.
std::optional<std::string_view> line_key(std::string_view line) {
    if (is_comment(line)) return std::nullopt;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim_space(line.substr(0, eq));
}

// The file's text under a shared lock of its folder; nullopt when unreadable.
std::optional<std::string> read_locked(const std::string& path) {
    // The lock lasts until this function returns, by which time the text has been copied out.
    file_lock lock = file_lock::folder(folder_of(path), lock_kind::shared);
    if (!lock.locked()) return std::nullopt;
    std::string text;
    if (read_whole_file(path, kMaxProfileFile, text) != 0) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> read_profile_string(const std::string& path, std::string_view section,
                                               std::string_view key) {
    const auto text = read_locked(path);
    if (!text) return std::nullopt;
    bool in_section = false;
    for (std::string_view line : split_lines(*text)) {
        if (auto header = section_header(line)) {
            // The scan goes on past the end of a matching section, so a key absent there can still
            // be found in a later section of the same name.
            in_section = same_name(*header, section);
            continue;
        }
        if (!in_section) continue;
        auto k = line_key(line);
        if (!k || !same_name(*k, key)) continue;
        // line_key() has already found an '=', so find() cannot fail here.
        std::string_view value = trim_space(line.substr(line.find('=') + 1));
        // The size test keeps a lone quote from counting as both ends. Only a matching pair is
        // removed: 'a b' loses its quotes, while "a' keeps both.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return std::nullopt;
}

std::vector<std::string> read_profile_section(const std::string& path, std::string_view section,
                                              std::size_t capacity, bool* truncated) {
    std::vector<std::string> lines;
    if (truncated != nullptr) *truncated = false;
    const auto text = read_locked(path);
    if (!text) return lines;
    bool in_section = false;
    std::size_t used = 1;  // the final terminator
    for (std::string_view line : split_lines(*text)) {
        if (auto header = section_header(line)) {
            if (in_section) break;  // the first section of that name only
            in_section = same_name(*header, section);
            continue;
        }
        if (!in_section || is_comment(line)) continue;
        const std::string_view stored = trim_space(line);
        if (stored.empty()) continue;
        // The extra 1 is the line's own terminator. With capacity 10, "a=1" raises `used` from 1
        // to 5; "bb=22" would then need 5 + 6 = 11, so it is left out and the result is marked
        // truncated.
        if (used + stored.size() + 1 > capacity) {
            if (truncated != nullptr) *truncated = true;
            break;
        }
        used += stored.size() + 1;
        lines.emplace_back(stored);
    }
    return lines;
}

bool write_profile_string(const std::string& path, std::string_view section, std::string_view k, const char* value) {
    const auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    // A string_view must not be built from a null pointer. The code below still tests `value`
    // itself, because null removes the key while "" stores an empty value.
    const std::string_view v = value != nullptr ? std::string_view(value) : std::string_view();
    // A line break would add lines, '=' would move the point where the key ends, a leading '['
    // would let the entry be read as a header, and ']' would end the section name early.
    if (section.empty() || k.empty() || breaks(k) || breaks(v) || breaks(section) ||
        k.find('=') != std::string_view::npos || trim_space(k).empty() || trim_space(k).front() == '[' ||
        section.find(']') != std::string_view::npos) {
        return false;
    }
    file_lock lock = file_lock::folder(folder_of(path), lock_kind::exclusive);
    if (!lock.locked()) return false;
    std::string text;
    const int rc = read_whole_file(path, kMaxProfileFile, text);
    // Only a missing file counts as empty. After any other read error, going on would replace
    // existing content with little more than the new entry.
    if (rc != 0 && rc != ENOENT) return false;
    // One CRLF anywhere makes the whole file CRLF on saving, and a new or empty file starts with
    // CRLF.
    const std::string eol = text.find("\r\n") != std::string::npos || text.empty() ? "\r\n" : "\n";
    const std::string entry = std::string(k) + "=" + std::string(v);

    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) {
        // The ending is added again to each line on output, so a '\r' kept here would be doubled.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
    }
    bool in_section = false, done = false;
    std::optional<std::size_t> insert_at;  // after the last entry of the section
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        if (auto header = section_header(lines[i])) {
            // Edits stay within the first section of that name.
            if (in_section) break;
            in_section = same_name(*header, section);
            if (in_section) insert_at = i + 1;
            continue;
        }
        if (!in_section) continue;
        // Trailing blank lines do not move the insertion point. For "[a]", "x=1", "", "[b]" it is
        // 2, so a new key lands right after "x=1" and the blank line still separates the sections.
        if (!trim_space(lines[i]).empty()) insert_at = i + 1;
        auto lk = line_key(lines[i]);
        if (lk && same_name(*lk, k)) {
            if (value == nullptr) {
                // Erasing shifts the later lines down, but `done` ends the loop before the index
                // is used again.
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                lines[i] = entry;
            }
            done = true;
        }
    }
    // Removing a key that was not found adds nothing and goes on to the save.
    if (!done && value != nullptr) {
        if (insert_at) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insert_at), entry);
        } else {
            lines.push_back("[" + std::string(section) + "]");
            lines.push_back(entry);
        }
    }
    std::string out;
    for (const auto& line : lines) out += line + eol;
    mode_t mode = 0600;
    struct stat st{};
    // The save puts a new file in place of the old one, so the old permission bits have to be
    // carried over by hand.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
    return save_file_atomically(path, out, mode) == 0;
}

}  // namespace compat
