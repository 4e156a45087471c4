/*
 * Turns untrusted path text into checked components and opens or creates what they name below a
 * root folder's descriptor. SplitRelativePath judges the text alone, without touching the file
 * system. The opening functions join the components again and go through open_beneath, where the
 * kernel refuses escapes and symlinks while it resolves the path. Errors from these calls are
 * negative errno values, so a result of 0 or more means success.
 */
#include "installer/path_policy.h"

#include "compat/kernel/unique_fd.h"
#include "compat/text/utf16.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool is_separator(char16_t ch) { return ch == u'/' || ch == u'\\'; }

long sys_openat2(int dirfd, const char* path, const open_how& how) {
    return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

int open_beneath(int root_fd, const std::string& path, int flags, mode_t mode) {
    // Zeroed first, because openat2 refuses a request with unknown bits set.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    while (true) {
        const long fd = sys_openat2(root_fd, path.c_str(), how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EINTR) return -errno;
    }
}

}  // namespace

std::string_view PathVerdictName(PathVerdict verdict) {
    switch (verdict) {
        case PathVerdict::ok: return "ok";
        case PathVerdict::empty: return "empty";
        case PathVerdict::leading_separator: return "leading separator";
        case PathVerdict::drive_or_colon: return "drive or colon";
        case PathVerdict::nul: return "NUL";
        case PathVerdict::empty_component: return "empty component";
        case PathVerdict::dot_component: return "\".\" component";
        case PathVerdict::dotdot_component: return "\"..\" component";
        case PathVerdict::too_long: return "too long";
        case PathVerdict::bad_text: return "bad text";
    }
    return "?";
}

PathVerdict SplitRelativePath(std::u16string_view text, std::vector<std::string>& components) {
    // The text must not point into `components`, which is cleared before the text is read.
    components.clear();
    if (text.size() > kMaxRelativePathUnits) return PathVerdict::too_long;
    while (!text.empty() && is_separator(text.back())) {
        // Text made only of separators ends here: "//" loses one, and the last "/" is reported as
        // a leading separator.
        if (text.size() == 1) return PathVerdict::leading_separator;
        text.remove_suffix(1);
    }
    if (text.empty()) return PathVerdict::empty;
    if (is_separator(text.front())) return PathVerdict::leading_separator;
    for (const char16_t ch : text) {
        // A NUL inside a name would end the C string handed to the kernel early, so the path
        // opened would differ from the one checked.
        if (ch == 0) return PathVerdict::nul;
        if (ch == u':') return PathVerdict::drive_or_colon;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last part ends at text.size(), which moves start one past it and ends the loop: "a/bc"
    // has starts 0, 2 and then 5. For "a//b" the second part is empty and is refused.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const std::u16string_view part = text.substr(start, end - start);
        if (part.empty()) return PathVerdict::empty_component;
        if (part == u".") return PathVerdict::dot_component;
        if (part == u"..") return PathVerdict::dotdot_component;
        compat::conversion_result result;
        std::string utf8 = compat::utf16_to_utf8(part, &result);
        if (!result.ok()) return PathVerdict::bad_text;
        // The limit counts UTF-8 bytes, not units: 100 characters of three bytes each make 300 and
        // are refused.
        if (utf8.size() > 255) return PathVerdict::too_long;
        parts.push_back(std::move(utf8));
        start = end + 1;
    }
    // Handed over only when every part has passed, so a refusal midway leaves the caller's list
    // empty.
    components = std::move(parts);
    return PathVerdict::ok;
}

PathVerdict SplitRelativePath(std::string_view utf8Text, std::vector<std::string>& components) {
    // Cleared here as well, because bad UTF-8 returns before the other overload runs. The path
    // length is then measured in UTF-16 units, after conversion.
    components.clear();
    compat::conversion_result result;
    const std::u16string text = compat::utf8_to_utf16(utf8Text, &result);
    if (!result.ok()) return PathVerdict::bad_text;
    return SplitRelativePath(std::u16string_view(text), components);
}

std::string JoinComponents(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& c : components) {
        if (!out.empty()) out.push_back('/');
        out += c;
    }
    return out;
}

int OpenBeneath(int rootFd, const std::vector<std::string>& components, int flags, mode_t mode) {
    // Without components the joined path would be "", which names nothing to open.
    if (components.empty()) return -EINVAL;
    return open_beneath(rootFd, JoinComponents(components), flags, mode);
}

int OpenParentBeneath(int rootFd, const std::vector<std::string>& components, std::string& leaf) {
    if (components.empty()) return -EINVAL;
    // For a/b/c this sets `leaf` to "c" and opens "a/b". The leaf is not checked for existence,
    // and it is set even when the open then fails.
    leaf = components.back();
    // With one component the parent is the root itself, opened as ".". Mode is 0 because openat2
    // rejects a mode when nothing is created.
    if (components.size() == 1) return open_beneath(rootFd, ".", O_PATH | O_DIRECTORY, 0);
    const std::vector<std::string> parent(components.begin(), components.end() - 1);
    return open_beneath(rootFd, JoinComponents(parent), O_PATH | O_DIRECTORY, 0);
}

// Works from the top down: for a/b it makes "a", checks it, then makes "b" inside it. Folders made
// before a failure stay, and an empty list answers 0.
int CreateFoldersBeneath(int rootFd, const std::vector<std::string>& components, mode_t mode) {
    std::vector<std::string> prefix;
    for (const auto& c : components) {
        prefix.push_back(c);
        std::string leaf;
        const int parent = OpenParentBeneath(rootFd, prefix, leaf);
        if (parent < 0) return parent;
        compat::unique_fd parent_fd(parent);
        // An existing name is accepted for now, whatever it is; the open below then refuses a
        // plain file with -ENOTDIR and a symlink with -ELOOP.
        if (mkdirat(parent_fd.get(), leaf.c_str(), mode) != 0 && errno != EEXIST) return -errno;
        // What exists must be a real folder reached without a symlink.
        const int check = open_beneath(rootFd, JoinComponents(prefix), O_PATH | O_DIRECTORY, 0);
        if (check < 0) return check;
        close(check);
    }
    return 0;
}
