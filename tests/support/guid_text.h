// The 16 bytes of a GUID's text form ("{8-4-4-4-12}" without braces) in the
// Windows memory layout, as Python's uuid module gives them
// (uuid.UUID(text).bytes_le): the outside oracle for interface ids and keys.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Lower-case hex of each text's bytes, in order; empty, with *error set,
// when Python cannot run or a text is not a GUID.
std::vector<std::string> guid_bytes_hex(const std::vector<std::string>& texts, std::string* error);

}  // namespace test_support
