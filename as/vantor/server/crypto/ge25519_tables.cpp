// The precomputed multiples of the Ed25519 base point, computed by the compiler.
#include "as/vantor/server/crypto/ge25519.h"

namespace c25519 {

constinit const ge_base_rows ge_base_table = make_base_rows();
constinit const ge_base_odd ge_base_odd_table = make_base_odd();

}  // namespace c25519
