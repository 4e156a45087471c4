// libFuzzer target for the installer's command line: tokens cover the text in
// order, quoting every token gives the same tokens back, parsing never fails,
// and no credential value survives masking. Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "installer/command_line_tokens.h"
#include "installer/credential_mask.h"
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
