// The hive file ("vantor-registry 1" on its first line) lists every key on a
// line "key =<path>" followed by its values on lines
// "value =<name> <type> <hex bytes>"; names and path components are written
// with every byte outside [A-Za-z0-9._-] as %XX. A file that does not follow
// this shape is refused as damaged and never overwritten.
#include "compat/registry/registry.h"

#include "compat/paths/paths.h"
#include "compat/process/file_lock.h"
#include "compat/registry/atomic_file.h"

#include <cerrno>
#include <functional>
#include <map>

namespace compat::registry {
namespace {

constexpr std::size_t max_hive_file = 64u * 1024u * 1024u;
constexpr std::size_t max_component = 255;
constexpr std::size_t max_value_name = 16383;
// Must match the first line exactly, so a file with any other version number is refused by
// parse_hive().
constexpr std::string_view header = "vantor-registry 1";

// Makes the lookup form of a name. Only ASCII letters change, so names that differ in the case of
// other letters stay distinct.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// One key of the tree. Maps are indexed by the folded name, while the spelling to show and save is
// kept beside it. Children are held by value, so erasing a node drops its whole subtree, and
// std::map keeps pointers to the other nodes valid.
struct node {
    std::string name;
    std::map<std::string, node> children;                         // by folded name
    std::map<std::string, std::pair<std::string, value>> values;  // folded name -> (name, value)
};

// Splits at backslashes; an empty path is the hive root and gives no components. Leading, trailing
// or doubled backslashes produce an empty component and fail: "a\b" gives {"a", "b"}, "a\" is
// refused. On failure `out` may hold the components found so far.
bool split_path(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    if (path.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part.size() > max_component || part.find('\0') != std::string_view::npos) return false;
        out.emplace_back(part);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Maps a caller's path to where it is stored. For the 32-bit view of the local machine hive,
// "Software\Demo" becomes "Software\WOW6432Node\Demo" and "Software" alone becomes
// "Software\WOW6432Node". A path that already names WOW6432Node is unchanged, so mapping twice
// does no harm.
std::vector<std::string> seen_path(const root& r, std::vector<std::string> path) {
    if (r.which == hive::local_machine && r.seen_as == view::view_32 && !path.empty() && fold(path[0]) == "software" &&
        !(path.size() > 1 && fold(path[1]) == "wow6432node")) {
        path.insert(path.begin() + 1, "WOW6432Node");
    }
    return path;
}

// ------------------------------------------------------------ hive file ---

std::string escape(std::string_view s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up give valid indexes into `digits`. "My Key"
    // becomes "My%20Key"; spaces, backslashes and newlines in names thus cannot be mistaken for
    // the file's own separators.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reverses escape() and accepts hex digits of either case. Bytes that escape() would have encoded
// are also taken as they stand.
bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie within the text: "%41" passes with i = 0 and size 3, "%4" fails.
        if (i + 2 >= s.size()) return false;
        const int hi = hex_digit(s[i + 1]);
        const int lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// Writes the node, then its children, depth first. `path` is already escaped and is empty for the
// root, whose line is a bare "key =". Map order makes the output sorted by folded name, so the
// same tree gives the same text.
void write_node(const node& n, const std::string& path, std::string& out) {
    out += "key =" + path + "\n";
    static const char digits[] = "0123456789abcdef";
    for (const auto& [folded, entry] : n.values) {
        // The space after the type is written even when there is no data; parse_hive() needs it to
        // find the end of the type.
        out += "value =" + escape(entry.first) + " " + std::to_string(entry.second.type) + " ";
        for (uint8_t b : entry.second.data) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
        out += "\n";
    }
    for (const auto& [folded, child] : n.children) {
        write_node(child, path.empty() ? escape(child.name) : path + "\\" + escape(child.name), out);
    }
}

// Looks a child up without regard to ASCII case. The spelling is recorded only when the child is
// created, so later lookups in another case do not rename it. Returns null when the child is
// missing and `create` is false.
node* child_of(node& parent, const std::string& name, bool create) {
    auto it = parent.children.find(fold(name));
    if (it != parent.children.end()) return &it->second;
    if (!create) return nullptr;
    node& fresh = parent.children[fold(name)];
    fresh.name = name;
    return &fresh;
}

// Rebuilds the tree from the text of a hive file. `current` is the key named by the latest "key ="
// line and receives the values that follow it. Any line of another shape fails the whole parse,
// and `tree` may then be partly filled, so callers must drop it.
bool parse_hive(std::string_view text, node& tree) {
    std::size_t pos = 0;
    node* current = nullptr;
    bool first = true;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return false;  // every line ends with a newline
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            if (line != header) return false;
            first = false;
            continue;
        }
        if (line.substr(0, 5) == "key =") {
            // Every path starts from the root, so a bare "key =" selects the root itself.
            current = &tree;
            const std::string_view rest = line.substr(5);
            if (rest.empty()) continue;
            std::vector<std::string> escaped;
            // Split before unescaping: a backslash inside a name is stored as %5C and must not act
            // as a separator.
            if (!split_path(rest, escaped)) return false;
            for (const auto& e : escaped) {
                std::string name;
                if (!unescape(e, name) || name.empty() || name.size() > max_component) return false;
                // Creates missing parents too, so a key line does not depend on its parent's line
                // coming first.
                current = child_of(*current, name, true);
            }
        } else if (line.substr(0, 7) == "value =" && current != nullptr) {
            const std::string_view rest = line.substr(7);
            // The unnamed value has an empty name: in "value = 1 3100" the rest is " 1 3100", so
            // s1 is 0, s2 is 2, the type is "1" and the data is the two bytes 31 00.
            const std::size_t s1 = rest.find(' ');
            if (s1 == std::string_view::npos) return false;
            const std::size_t s2 = rest.find(' ', s1 + 1);
            if (s2 == std::string_view::npos) return false;
            std::string name;
            if (!unescape(rest.substr(0, s1), name) || name.size() > max_value_name) return false;
            const std::string_view type_text = rest.substr(s1 + 1, s2 - s1 - 1);
            const std::string_view hex = rest.substr(s2 + 1);
            // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum
            // below; 4294967296 also has ten digits and is caught by the range test after the
            // loop.
            if (type_text.empty() || type_text.size() > 10 || hex.size() % 2 != 0 ||
                hex.size() / 2 > max_value_size) {
                return false;
            }
            uint64_t type = 0;
            for (char c : type_text) {
                if (c < '0' || c > '9') return false;
                type = type * 10 + static_cast<uint64_t>(c - '0');
            }
            if (type > 0xFFFFFFFFu) return false;
            value v;
            v.type = static_cast<uint32_t>(type);
            v.data.reserve(hex.size() / 2);
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                const int hi = hex_digit(hex[i]);
                const int lo = hex_digit(hex[i + 1]);
                if (hi < 0 || lo < 0) return false;
                v.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
            }
            // When a name occurs twice under one key, the later line wins.
            current->values[fold(name)] = {name, std::move(v)};
        } else {
            return false;
        }
    }
    // False for an empty file, which has no header line. A header alone is a valid, empty hive.
    return !first;
}

// ----------------------------------------------------------- transactions ---

std::string registry_folder() {
    const std::string config = config_folder();
    // An empty result stands for any failure to get the folder; with_hive() turns it into
    // error_path_not_found.
    if (config.empty()) return {};
    const std::string product = path_join(config, "vantor");
    if (create_folder_chain(product, 0700) != 0) return {};
    return private_folder(product, "registry");
}

const char* hive_file_name(hive which) {
    return which == hive::current_user ? "HKEY_CURRENT_USER.reg" : "HKEY_LOCAL_MACHINE.reg";
}

// Runs `fn` on the hive under the folder lock; saves when it changed something.
int with_hive(hive which, bool change, const std::function<int(node&, bool&)>& fn) {
    const std::string folder = registry_folder();
    if (folder.empty()) return error_path_not_found;
    // Held until the function returns, so for a change the read, the edit and the save form one
    // step for others that take this lock.
    file_lock lock(folder, change ? lock_kind::exclusive : lock_kind::shared);
    if (!lock.locked()) return error_path_not_found;
    const std::string path = path_join(folder, hive_file_name(which));
    node tree;
    std::string text;
    const int rc = read_whole_file(path, max_hive_file, text);
    if (rc == 0) {
        // Returning here, before `fn` runs, is what keeps a damaged file from being overwritten.
        if (!parse_hive(text, tree)) return error_baddb;
    } else if (rc != ENOENT) {
        // A missing file is an empty hive, but any other read failure, including a file over the
        // size limit, counts as damage.
        return error_baddb;
    }
    bool modified = false;
    const int result = fn(tree, modified);
    // The file is written only if `fn` succeeds and sets `modified`. Edits made to the tree before
    // an error are discarded with it.
    if (result != error_success || !modified) return result;
    std::string out(header);
    out += "\n";
    write_node(tree, {}, out);
    return save_file_atomically(path, out) == 0 ? error_success : error_cantwrite;
}

// Follows the path without creating anything; an empty path gives the root. Callers pass the path
// through seen_path() first, since no mapping happens here.
node* walk(node& tree, const std::vector<std::string>& path) {
    node* n = &tree;
    for (const auto& part : path) {
        n = child_of(*n, part, false);
        if (n == nullptr) return nullptr;
    }
    return n;
}

bool valid_value_name(std::string_view name) {
    return name.size() <= max_value_name && name.find('\0') == std::string_view::npos;
}

// Appends the low `bytes` bytes of v, lowest first: 0x1234 with 2 bytes gives 34 12.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Empty when the folder cannot be had. The hive file itself need not exist yet.
std::string hive_file(hive which) {
    const std::string folder = registry_folder();
    return folder.empty() ? std::string() : path_join(folder, hive_file_name(which));
}

int key::open(root r, std::string_view path) {
    // Cleared first, so a failed open() leaves the object closed even if it was open before.
    open_ = false;
    std::vector<std::string> parts;
    if (!split_path(path, parts)) return error_invalid_parameter;
    const int rc = with_hive(r.which, false, [&](node& tree, bool&) {
        // An empty path finds the root even when there is no hive file yet.
        return walk(tree, seen_path(r, parts)) != nullptr ? error_success : error_file_not_found;
    });
    if (rc != error_success) return rc;
    root_ = r;
    // Stores the path as the caller gave it, not the mapped one, and no pointer into the tree,
    // which is gone by now. Each later operation loads the hive and finds the key again, so it
    // sees the changes of other processes.
    components_ = std::move(parts);
    open_ = true;
    return error_success;
}

// Creates whatever part of the path is missing, in one locked step. If all of it exists,
// `modified` stays false, so the key is opened without rewriting the file.
int key::create(root r, std::string_view path, bool* created) {
    open_ = false;
    if (created != nullptr) *created = false;
    std::vector<std::string> parts;
    if (!split_path(path, parts)) return error_invalid_parameter;
    const int rc = with_hive(r.which, true, [&](node& tree, bool& modified) {
        node* n = &tree;
        for (const auto& part : seen_path(r, parts)) {
            // Looked up without creating first, because child_of() does not tell a fresh node from
            // an existing one.
            node* existing = child_of(*n, part, false);
            if (existing == nullptr) {
                modified = true;
                existing = child_of(*n, part, true);
            }
            n = existing;
        }
        if (created != nullptr) *created = modified;
        return error_success;
    });
    if (rc != error_success) return rc;
    root_ = r;
    components_ = std::move(parts);
    open_ = true;
    return error_success;
}

// error_key_deleted means the key has gone since it was opened, error_file_not_found that only the
// value is missing. `out` changes only on success.
int key::query(std::string_view name, value& out) const {
    if (!open_) return error_invalid_parameter;
    return with_hive(root_.which, false, [&](node& tree, bool&) {
        node* n = walk(tree, seen_path(root_, components_));
        if (n == nullptr) return error_key_deleted;
        auto it = n->values.find(fold(name));
        if (it == n->values.end()) return error_file_not_found;
        out = it->second.second;
        return error_success;
    });
}

int key::set(std::string_view name, uint32_t type, std::span<const uint8_t> data) const {
    // The same size limits that parse_hive() enforces, so a value accepted here is not refused for
    // its size when the file is next read.
    if (!open_ || !valid_value_name(name) || data.size() > max_value_size) return error_invalid_parameter;
    return with_hive(root_.which, true, [&](node& tree, bool& modified) {
        node* n = walk(tree, seen_path(root_, components_));
        if (n == nullptr) return error_key_deleted;
        auto& slot = n->values[fold(name)];
        // Overwriting keeps the first spelling: setting "PATH" after "Path" still lists "Path".
        // For the unnamed value the spelling stays empty.
        if (slot.first.empty()) slot.first = std::string(name);
        slot.second.type = type;
        slot.second.data.assign(data.begin(), data.end());
        modified = true;
        return error_success;
    });
}

int key::remove_value(std::string_view name) const {
    if (!open_) return error_invalid_parameter;
    return with_hive(root_.which, true, [&](node& tree, bool& modified) {
        node* n = walk(tree, seen_path(root_, components_));
        if (n == nullptr) return error_key_deleted;
        // Leaves `modified` false when there was nothing to erase, so the file is not rewritten.
        if (n->values.erase(fold(name)) == 0) return error_file_not_found;
        modified = true;
        return error_success;
    });
}

int key::value_names(std::vector<std::string>& out) const {
    if (!open_) return error_invalid_parameter;
    // Cleared before the hive is read, so an open key whose lookup fails gives an empty list
    // rather than old names.
    out.clear();
    return with_hive(root_.which, false, [&](node& tree, bool&) {
        node* n = walk(tree, seen_path(root_, components_));
        if (n == nullptr) return error_key_deleted;
        for (const auto& [folded, entry] : n->values) out.push_back(entry.first);
        return error_success;
    });
}

int key::subkey_names(std::vector<std::string>& out) const {
    if (!open_) return error_invalid_parameter;
    out.clear();
    return with_hive(root_.which, false, [&](node& tree, bool&) {
        node* n = walk(tree, seen_path(root_, components_));
        if (n == nullptr) return error_key_deleted;
        // Names come in the order of their folded form but with the spelling they were created
        // with. Only direct children are listed.
        for (const auto& [folded, child] : n->children) out.push_back(child.name);
        return error_success;
    });
}

// Removes one key without children. `name` may be a path of several components, but not empty, so
// a key cannot remove itself through this call.
int key::remove_subkey(std::string_view name) const {
    std::vector<std::string> sub;
    if (!open_ || !split_path(name, sub) || sub.empty()) return error_invalid_parameter;
    std::vector<std::string> full = components_;
    full.insert(full.end(), sub.begin(), sub.end());
    return with_hive(root_.which, true, [&](node& tree, bool& modified) {
        // Mapped only after the parts are joined: a key opened at the hive root with the name
        // "Software\Demo" needs the 32-bit redirect, which neither part shows alone.
        const auto path = seen_path(root_, full);
        // The path has at least one component because `sub` is not empty, so end() - 1 is valid.
        node* parent = walk(tree, {path.begin(), path.end() - 1});
        if (parent == nullptr) return error_file_not_found;
        auto it = parent->children.find(fold(path.back()));
        if (it == parent->children.end()) return error_file_not_found;
        // Values do not prevent removal, but subkeys do; remove_tree() is the call that takes them
        // along.
        if (!it->second.children.empty()) return error_access_denied;
        parent->children.erase(it);
        modified = true;
        return error_success;
    });
}

int key::remove_tree(std::string_view name) const {
    std::vector<std::string> sub;
    if (!open_ || !split_path(name, sub) || sub.empty()) return error_invalid_parameter;
    std::vector<std::string> full = components_;
    full.insert(full.end(), sub.begin(), sub.end());
    return with_hive(root_.which, true, [&](node& tree, bool& modified) {
        const auto path = seen_path(root_, full);
        node* parent = walk(tree, {path.begin(), path.end() - 1});
        // Erasing the node destroys its children and values with it, so no recursion is needed.
        if (parent == nullptr || parent->children.erase(fold(path.back())) == 0) return error_file_not_found;
        modified = true;
        return error_success;
    });
}

int key::set_dword(std::string_view name, uint32_t v) const {
    std::vector<uint8_t> data;
    put_le(data, v, 4);
    return set(name, type_dword, data);
}

int key::set_qword(std::string_view name, uint64_t v) const {
    std::vector<uint8_t> data;
    put_le(data, v, 8);
    return set(name, type_qword, data);
}

int key::set_string(std::string_view name, std::u16string_view text, uint32_t type) const {
    // Stores UTF-16 little-endian with a terminator: "Hi" becomes 48 00 69 00 00 00, and an empty
    // text is the two bytes 00 00.
    std::vector<uint8_t> data;
    for (char16_t c : text) put_le(data, c, 2);
    put_le(data, 0, 2);
    return set(name, type, data);
}

int key::set_multi_string(std::string_view name, const std::vector<std::u16string>& texts) const {
    // Each text gets its own terminator and the list one more: {"a", "b"} becomes 61 00 00 00 62
    // 00 00 00 00 00.
    std::vector<uint8_t> data;
    for (const auto& t : texts) {
        for (char16_t c : t) put_le(data, c, 2);
        put_le(data, 0, 2);
    }
    put_le(data, 0, 2);
    return set(name, type_multi_sz, data);
}

int key::get_dword(std::string_view name, uint32_t& out) const {
    value v;
    if (const int rc = query(name, v); rc != error_success) return rc;
    // Both type and size are checked, since set() stores any bytes under any type. `out` is not
    // touched on failure.
    if (v.type != type_dword || v.data.size() != 4) return error_invalid_data;
    // The bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first, because
    // shifting it as an int could reach the sign bit.
    out = static_cast<uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24);
    return error_success;
}

int key::get_qword(std::string_view name, uint64_t& out) const {
    value v;
    if (const int rc = query(name, v); rc != error_success) return rc;
    if (v.type != type_qword || v.data.size() != 8) return error_invalid_data;
    out = 0;
    // Runs from the highest byte down, each step shifting the earlier ones up by 8 bits, which
    // undoes put_le().
    for (int i = 7; i >= 0; --i) out = out << 8 | v.data[static_cast<std::size_t>(i)];
    return error_success;
}

int key::get_string(std::string_view name, std::u16string& out) const {
    value v;
    if (const int rc = query(name, v); rc != error_success) return rc;
    // An odd byte count would leave half a UTF-16 unit and make the loop read past the end.
    if ((v.type != type_sz && v.type != type_expand_sz) || v.data.size() % 2 != 0) return error_invalid_data;
    out.clear();
    for (std::size_t i = 0; i < v.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
        // Text ends at the first zero unit, or at the end of the data when there is no terminator.
        if (c == 0) break;
        out.push_back(c);
    }
    return error_success;
}

int key::get_multi_string(std::string_view name, std::vector<std::u16string>& out) const {
    value v;
    if (const int rc = query(name, v); rc != error_success) return rc;
    if (v.type != type_multi_sz || v.data.size() % 2 != 0) return error_invalid_data;
    out.clear();
    std::u16string current;
    for (std::size_t i = 0; i < v.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
        if (c != 0) {
            current.push_back(c);
        } else if (current.empty()) {
            break;  // the empty string that ends the list
        } else {
            out.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before collecting the
            // next text.
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(std::move(current));  // a list without its final terminator
    return error_success;
}

}  // namespace compat::registry
