// The root certificates the transport library trusts when no certificate
// file is configured: one process-wide PEM text of named blocks (name line,
// a line of "=" as long as the name, the PEM certificate), assembled once
// from the certificates compiled into the program.
// Built on the thread that initialises the library, before any TLS context
// exists; read afterwards without a lock.
#pragma once

#include <cstddef>
#include <string>

namespace kpl {

// Appends the blocks once; later calls do nothing until the mark is cleared.
void build_root_ca_bundle();
// Clears the "built" mark (library shut-down); the text stays as it is.
void clear_root_ca_bundle_mark();
const std::string& root_ca_bundle();
// Number of blocks compiled in.
size_t root_ca_block_count();

}  // namespace kpl
