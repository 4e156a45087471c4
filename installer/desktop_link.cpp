/*
 * Builds the text of a desktop entry from a shortcut request and derives the entry's file name;
 * nothing here touches the disk. DesktopEntryText splits the arguments into tokens, quotes the
 * target and each token for Exec, and then passes the joined line through EscapeValue like the
 * other request values. Exec therefore carries two layers of escaping, and their order matters:
 * quoting first, string escapes last.
 */
#include "installer/desktop_link.h"

#include "compat/paths/paths.h"
#include "installer/command_line_tokens.h"
#include "installer/std_string.h"

namespace {

// A value of the "string" kind: the escapes of the desktop-entry format, and
// no other control character.
std::string EscapeValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // The cast keeps bytes from 0x80 up, so UTF-8 sequences pass whole; where char is
            // signed they would compare below 0x20 and be dropped.
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
            break;
        }
    }
    return out;
}

// One argument of Exec, always quoted: inside the quotes '"', '`', '$' and
// '\' are escaped, and a field code '%' is doubled.
std::string QuoteExecArgument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        // The prefix goes in before the character itself: a"b%c becomes "a\"b%%c".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool EndsWithLnk(std::u16string_view name) {
    // A shorter name would make size() - 4 wrap around.
    if (name.size() < 4) return false;
    const std::u16string_view tail = name.substr(name.size() - 4);
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    const char16_t lnk[] = u".lnk";
    for (int i = 0; i < 4; ++i) {
        if (lower(tail[static_cast<std::size_t>(i)]) != lnk[i]) return false;
    }
    return true;
}

}  // namespace

std::u16string DesktopFileName(std::u16string_view linkFile) {
    std::u16string name(linkFile);
    if (EndsWithLnk(name)) name.resize(name.size() - 4);
    return name + u".desktop";
}

bool DesktopEntryText(const ShortcutRequest& request, std::u16string_view linkStem, std::string& out) {
    if (request.target.empty() || request.showCommand < 0 || request.iconIndex < 0) return false;
    // Paths of the job file use the system's separator.
    const std::string target = compat::to_posix_path(ToUtf8(request.target));
    std::string exec = QuoteExecArgument(target);
    for (const CommandLineToken& token : TokeniseCommandLine(request.arguments)) {
        exec += " " + QuoteExecArgument(ToUtf8(token.text));
    }
    // The name falls back from the description to the link's stem, and to a fixed name when both
    // are empty.
    const std::u16string name = request.description.empty() ? std::u16string(linkStem) : request.description;
    out = "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=" + EscapeValue(ToUtf8(name.empty() ? std::u16string(u"Kestrel Meet") : name)) + "\n";
    if (!request.description.empty()) out += "Comment=" + EscapeValue(ToUtf8(request.description)) + "\n";
    // The argument a$b is "a\$b" after quoting and "a\\$b" here; a reader undoes the string
    // escapes first.
    out += "Exec=" + EscapeValue(exec) + "\n";
    if (!request.workDir.empty()) out += "Path=" + EscapeValue(compat::to_posix_path(ToUtf8(request.workDir))) + "\n";
    if (!request.iconFile.empty()) out += "Icon=" + EscapeValue(compat::to_posix_path(ToUtf8(request.iconFile))) + "\n";
    if (request.needAppId) out += "X-AppUserModelID=" + EscapeValue(ToUtf8(kAppUserModelId)) + "\n";
    return true;
}
