// The program's own string table: the texts the host's windows and servers
// load by id when the maker's resource library does not have them.
#pragma once

#include <cstdint>
#include <string_view>

// The text of `id`, empty when the table has none.
std::u16string_view program_string(uint32_t id);
