/*
 * Passes all texts to a single Python run as arguments and reads back one line of hex for each.
 */
#include "tests/support/guid_text.h"

#include <sstream>

#include "tests/support/python.h"

namespace test_support {

std::vector<std::string> guid_bytes_hex(const std::vector<std::string>& texts, std::string* error) {
    const auto r = run_python(
        "import sys, uuid\n"
        "for t in sys.argv[1:]: print(uuid.UUID(t).bytes_le.hex())\n",
        texts);
    // One text that uuid.UUID rejects ends the script, so the whole batch fails.
    if (r.status != 0) {
        if (error) *error = r.err;
        return {};
    }
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Line i belongs to text i only when the counts agree.
    if (lines.size() != texts.size()) {
        if (error)
            *error =
                "python gave " + std::to_string(lines.size()) + " lines for " + std::to_string(texts.size()) + " texts";
        return {};
    }
    return lines;
}

}  // namespace test_support
