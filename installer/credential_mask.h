// Credentials never reach the log in the clear. Every text that may carry one
// (the command line, a URL, a client argument) goes through these before it
// is logged or traced.
#pragma once

#include <string>
#include <string_view>

// True for the parameter names that carry a credential: "pwd", "token", "tk",
// "cred", "pk", "window.password" (exact, case-sensitive, as the command line
// spells them) and, in URLs, their case-insensitive forms and "password".
bool IsCredentialKey(std::u16string_view key);

// A URL with the password of its user part and the values of credential
// query parameters replaced by "*".
std::u16string MaskUrlCredentials(std::u16string_view url);

// The command line with the value of every credential parameter
// ("--pwd=..." and the other keys above) replaced by one "*", and the
// credentials inside "--url=" values masked as MaskUrlCredentials does. The
// rest of the text, blanks and quotes included, is kept as it was.
std::u16string MaskCredentials(std::u16string_view commandLine);
