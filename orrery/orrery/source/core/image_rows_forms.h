// The forms of the image row family (image_rows.h). The reference is a whole
// table; each vector form overwrites the slots it has in a table that already
// holds the forms below it. Vector forms live in their own files, compiled
// with their own instruction-set flags.
#pragma once

#include "orrery/orrery/source/core/image_rows.h"

namespace Orrery::kernels::image_rows_forms {

extern const image_rows::table ref;

#if defined(__x86_64__)
// premultiply32, blend_onto32, blend_onto24, bilinear_h32, rotate32.
void fill_sse2(image_rows::table& t);
// reduce32to24, reduce32to24_swap.
void fill_ssse3(image_rows::table& t);
// bilinear_v.
void fill_sse41(image_rows::table& t);
// reduce32to24, reduce32to24_swap, premultiply32, blend_onto32, bilinear_h32, bilinear_v.
void fill_avx2(image_rows::table& t);
#endif

}  // namespace Orrery::kernels::image_rows_forms
