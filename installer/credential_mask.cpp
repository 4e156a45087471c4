/*
 * Replaces the values of credential keys with "*", both in single URLs and in whole command lines.
 * MaskCredentials finds arguments with the tokeniser, masks a credential parameter outright and
 * passes URL values to MaskUrlCredentials. It edits the raw text by token spans, so arguments it
 * does not mask keep their spacing and quoting.
 */
#include "installer/credential_mask.h"

#include "installer/command_line_tokens.h"

#include <array>

namespace {

constexpr std::array<std::u16string_view, 6> kParameterKeys = {u"pwd", u"token", u"tk", u"cred", u"pk",
                                                                u"window.password"};
// Keys inside a URL are compared without regard to ASCII case, and "password" counts here as well.
constexpr std::array<std::u16string_view, 7> kUrlKeys = {u"pwd", u"token", u"tk", u"cred", u"pk",
                                                         u"password", u"window.password"};

char16_t lower(char16_t ch) { return (ch >= u'A' && ch <= u'Z') ? static_cast<char16_t>(ch + 32) : ch; }

bool equals_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_url_credential_key(std::u16string_view key) {
    for (const auto k : kUrlKeys) {
        if (equals_ignoring_case(key, k)) return true;
    }
    return false;
}

}  // namespace

bool IsCredentialKey(std::u16string_view key) {
    for (const auto k : kParameterKeys) {
        if (key == k) return true;
    }
    return false;
}

std::u16string MaskUrlCredentials(std::u16string_view url) {
    std::u16string out(url);
    // user:password@ in the authority.
    const auto scheme_end = out.find(u"://");
    if (scheme_end != std::u16string::npos) {
        const std::size_t authority = scheme_end + 3;
        const std::size_t authority_end = out.find_first_of(u"/?#", authority);
        const std::size_t at = out.rfind(u'@', authority_end == std::u16string::npos ? out.size() : authority_end);
        if (at != std::u16string::npos && at >= authority) {
            const std::size_t colon = out.find(u':', authority);
            if (colon != std::u16string::npos && colon < at) out.replace(colon + 1, at - colon - 1, u"*");
        }
    }
    // key=value pairs of the query and the fragment.
    std::size_t pos = out.find_first_of(u"?#");
    while (pos != std::u16string::npos && pos < out.size()) {
        const std::size_t start = pos + 1;
        std::size_t end = out.find_first_of(u"&#;", start);
        if (end == std::u16string::npos) end = out.size();
        const std::size_t eq = out.find(u'=', start);
        if (eq != std::u16string::npos && eq < end && is_url_credential_key(std::u16string_view(out).substr(start, eq - start)) &&
            end > eq + 1) {
            out.replace(eq + 1, end - eq - 1, u"*");
            // The text has just changed length, so the end is set again to the place after the
            // "*". In "?pwd=abc&x=1" the "=" is at 4 and the end moves from 8 to 6, which is the
            // "&" in "?pwd=*&x=1".
            end = eq + 2;
        }
        pos = end < out.size() ? end : std::u16string::npos;
    }
    return out;
}

std::u16string MaskCredentials(std::u16string_view line) {
    std::u16string out;
    std::size_t copied = 0;
    for (const auto& token : TokeniseCommandLine(line)) {
        const std::u16string_view text = token.text;
        if (text.size() < 3 || text.substr(0, 2) != u"--") continue;
        const std::size_t eq = text.find(u'=');
        if (eq == std::u16string_view::npos) continue;
        const std::u16string_view key = text.substr(2, eq - 2);
        std::u16string replacement;
        if (IsCredentialKey(key)) {
            // The value is not looked at, so an empty one shows as "*" too.
            replacement = u"--" + std::u16string(key) + u"=*";
        } else if (key == u"url" || text.find(u"://") != std::u16string_view::npos) {
            const std::u16string masked = MaskUrlCredentials(text.substr(eq + 1));
            // An unchanged URL is skipped, which leaves its original quoting in the output.
            if (masked == text.substr(eq + 1)) continue;
            // Quoted again because the token text has lost its quotes and the value may contain
            // blanks.
            replacement = QuoteCommandLineArgument(u"--" + std::u16string(key) + u"=" + masked);
        } else {
            continue;
        }
        // Copies the raw text between the previous replacement and this token; the part after the
        // last replacement follows once the loop ends.
        out.append(line.substr(copied, token.begin - copied));
        out.append(replacement);
        copied = token.end;
    }
    out.append(line.substr(copied));
    return out;
}
