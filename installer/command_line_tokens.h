// The installer's command line as one text, the way the system hands it to a
// program, and its tokens. main() rebuilds the text from argv (program name
// left out) with the usual quoting rules, and the parser tokenises it with the
// same rules, so every argument comes back as it was given:
//   - blanks (space, tab) outside double quotes separate tokens;
//   - a double quote starts or ends a quoted part (quotes are not kept);
//     inside a quoted part two double quotes give one literal quote;
//   - 2n backslashes before a double quote give n backslashes and the quote
//     acts; 2n+1 give n backslashes and a literal quote; backslashes before
//     anything else are literal;
//   - an unterminated quoted part runs to the end of the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CommandLineToken {
    std::u16string text;    // the argument, quotes and escapes resolved
    std::size_t begin = 0;  // its raw span in the command line
    std::size_t end = 0;
};

std::vector<CommandLineToken> TokeniseCommandLine(std::u16string_view commandLine);

// One argument quoted so that TokeniseCommandLine gives it back unchanged.
std::u16string QuoteCommandLineArgument(std::u16string_view argument);

// The command line of argv[1..argc-1] (UTF-8 arguments), blank-separated.
std::u16string BuildCommandLine(int argc, const char* const* argv);
