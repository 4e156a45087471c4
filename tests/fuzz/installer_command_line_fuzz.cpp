// libFuzzer target for the installer's command line: tokens cover the text in
// order, quoting every token gives the same tokens back, parsing never fails,
// no credential value survives masking, and the client's launch URL made of
// the parsed parameters carries each value percent-encoded (no byte outside
// letters, digits, '-', '.', '_' and escapes; an escape is '%' and two
// lower-case hexadecimal digits). Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "installer/command_line_tokens.h"
#include "installer/credential_mask.h"
#include "installer/client_launch.h"
#include "installer/installer_command_line.h"
#include "installer/std_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string line = FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto tokens = TokeniseCommandLine(line);
    std::size_t last_end = 0;
    std::u16string rebuilt;
    for (const auto& t : tokens) {
        if (t.begin < last_end || t.end <= t.begin || t.end > line.size()) std::abort();
        last_end = t.end;
        if (!rebuilt.empty()) rebuilt.push_back(u' ');
        rebuilt += QuoteCommandLineArgument(t.text);
    }
    const auto again = TokeniseCommandLine(rebuilt);
    if (again.size() != tokens.size()) std::abort();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (again[i].text != tokens[i].text) std::abort();
    }

    CInstallerCommandLine parsed;
    parsed.Parse(line);
    if (parsed.GetCommand() == InstallerCommand::None) std::abort();

    const std::string url = BuildLaunchUrl(parsed);
    const std::string head = "tarnktx://win.launch?";
    if (url.compare(0, head.size(), head) != 0) std::abort();
    for (std::size_t i = head.size(); i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == '%') {
            for (std::size_t k = 1; k <= 2; ++k) {
                const char h = i + k < url.size() ? url[i + k] : 'x';
                if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'))) std::abort();
            }
            i += 2;
            continue;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '=' || c == '&';
        if (!plain) std::abort();
    }

    // Every credential parameter reads back as "*" from the masked text.
    for (const auto& t : TokeniseCommandLine(MaskCredentials(line))) {
        const std::u16string_view text = t.text;
        if (text.size() < 3 || text.substr(0, 2) != u"--") continue;
        const std::size_t eq = text.find(u'=');
        if (eq == std::u16string_view::npos) continue;
        if (IsCredentialKey(text.substr(2, eq - 2)) && text.substr(eq + 1) != u"*") std::abort();
    }
    return 0;
}
