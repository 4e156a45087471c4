// The null macroblock syntax writer (see enc_null_mb_syntax.h).
#include "codec/enc_core/enc_null_mb_syntax.h"

namespace ns_avc {

std::unique_ptr<rvcEncMBSyntaxFake> CreateNullMbSyntax(int32_t ownerId) {
    return std::make_unique<rvcEncMBSyntaxFake>(ownerId);
}

}  // namespace ns_avc
