/*
 * Splits a command line into arguments and builds one from arguments, the two directions being
 * inverse to each other. BuildCommandLine quotes each argument through QuoteCommandLineArgument,
 * and TokeniseCommandLine undoes that quoting while recording where each token stood in the raw
 * text. A change to the quoting rules on one side needs the matching change on the other.
 */
#include "installer/command_line_tokens.h"

#include "installer/std_string.h"

namespace {

bool is_blank(char16_t ch) { return ch == u' ' || ch == u'\t'; }

}  // namespace

std::vector<CommandLineToken> TokeniseCommandLine(std::u16string_view line) {
    std::vector<CommandLineToken> tokens;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && is_blank(line[i])) ++i;
        if (i >= n) break;
        CommandLineToken token;
        token.begin = i;
        bool quoted = false;
        while (i < n && (quoted || !is_blank(line[i]))) {
            const char16_t ch = line[i];
            if (ch == u'\\') {
                // The whole run is counted first, since its meaning depends on what follows. Three
                // backslashes and a quote give one backslash and a literal quote, and the quoted
                // state does not change.
                std::size_t count = 0;
                while (i < n && line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    token.text.append(count / 2, u'\\');
                    if (count % 2 == 1) {
                        token.text.push_back(u'"');
                        ++i;
                    }
                    // An even count leaves the quote to act below.
                } else {
                    token.text.append(count, u'\\');
                }
                continue;
            }
            if (ch == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    token.text.push_back(u'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            token.text.push_back(ch);
            ++i;
        }
        token.end = i;
        // Pushed even when the text is empty, so a bare pair of quotes counts as an empty
        // argument.
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::u16string QuoteCommandLineArgument(std::u16string_view argument) {
    // Without quotes an empty argument would vanish and a blank would split it.
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(u" \t\"") != std::u16string_view::npos;
    if (!needs_quotes) return std::u16string(argument);
    std::u16string out(1, u'"');
    std::size_t backslashes = 0;
    for (const char16_t ch : argument) {
        if (ch == u'\\') {
            ++backslashes;
            continue;
        }
        if (ch == u'"') {
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out.push_back(ch);
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

std::u16string BuildCommandLine(int argc, const char* const* argv) {
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) break;
        if (!line.empty()) line.push_back(u' ');
        line += QuoteCommandLineArgument(FromUtf8(argv[i]));
    }
    return line;
}
