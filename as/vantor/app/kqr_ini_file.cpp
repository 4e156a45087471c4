#include "as/vantor/app/kqr_ini_file.h"

#include "compat/process/file_lock.h"
#include "compat/registry/atomic_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

namespace {

constexpr std::size_t max_ini_file = 16u * 1024u * 1024u;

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
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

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

// "[name]" -> name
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

// The key of a "key = value" line.
std::optional<std::string_view> line_key(std::string_view line) {
    if (is_comment(line)) return std::nullopt;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim_space(line.substr(0, eq));
}

std::optional<std::string> lookup(const std::string& path, std::string_view section, std::string_view key) {
    // The folder itself is the lock; a folder that does not exist holds no
    // file to read (and is never created, nor anything put in its place).
    compat::file_lock lock = compat::file_lock::folder(folder_of(path), compat::lock_kind::shared);
    if (!lock.locked()) return std::nullopt;
    std::string text;
    if (compat::read_whole_file(path, max_ini_file, text) != 0) return std::nullopt;
    bool in_section = false;
    for (std::string_view line : split_lines(text)) {
        if (auto header = section_header(line)) {
            in_section = same_name(*header, section);
            continue;
        }
        if (!in_section) continue;
        auto k = line_key(line);
        if (!k || !same_name(*k, key)) continue;
        std::string_view value = trim_space(line.substr(line.find('=') + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return std::nullopt;
}

int32_t leading_integer(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

std::string kqr_trim(std::string_view text, char c) {
    const std::size_t first = text.find_first_not_of(c);
    if (first == std::string_view::npos) return std::string(text);
    const std::size_t last = text.find_last_not_of(c);
    return std::string(text.substr(first, last - first + 1));
}

int32_t kqr_ini_file::get_int(std::string_view section, std::string_view key, int32_t fallback) const {
    const auto value = lookup(path_, section, key);
    return value ? leading_integer(*value) : fallback;
}

std::string kqr_ini_file::get_string(std::string_view section, std::string_view key, std::string_view fallback) const {
    auto value = lookup(path_, section, key);
    std::string text = value ? *value : std::string();
    if (text.size() > 255) {
        std::size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a sequence
        text.resize(cut);
    }
    if (text.empty()) text = std::string(fallback);
    return kqr_trim(text, ' ');
}

bool kqr_ini_file::set_int(std::string_view section, const char* key, int32_t value) const {
    return set_string(section, key, std::to_string(value).c_str());
}

bool kqr_ini_file::set_string(std::string_view section, const char* key, const char* value) const {
    if (key == nullptr || value == nullptr || section.empty()) return false;
    const std::string_view k(key), v(value);
    const auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (k.empty() || breaks(k) || breaks(v) || breaks(section) || k.find('=') != std::string_view::npos ||
        trim_space(k).empty() || trim_space(k).front() == '[' || section.find(']') != std::string_view::npos) {
        return false;
    }
    const std::string folder = folder_of(path_);
    // The folder itself is the lock; a missing folder is not made here.
    compat::file_lock lock = compat::file_lock::folder(folder, compat::lock_kind::exclusive);
    if (!lock.locked()) return false;
    std::string text;
    const int rc = compat::read_whole_file(path_, max_ini_file, text);
    if (rc != 0 && rc != ENOENT) return false;
    const std::string eol = text.find("\r\n") != std::string::npos || text.empty() ? "\r\n" : "\n";
    const std::string entry = std::string(k) + "=" + std::string(v);

    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
    }
    bool in_section = false, done = false;
    std::optional<std::size_t> insert_at;  // after the last entry of the section
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        if (auto header = section_header(lines[i])) {
            if (in_section) break;
            in_section = same_name(*header, section);
            if (in_section) insert_at = i + 1;
            continue;
        }
        if (!in_section) continue;
        if (!trim_space(lines[i]).empty()) insert_at = i + 1;
        auto lk = line_key(lines[i]);
        if (lk && same_name(*lk, k)) {
            lines[i] = entry;
            done = true;
        }
    }
    if (!done) {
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
    if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 0777;
    return compat::save_file_atomically(path_, out, mode) == 0;
}
