// The two variable-length parts of a slice header as records copied by value
// (the current slice's list modification and the current picture's reference
// marking), and their copies to and from a slice header.
#pragma once

#include "codec/base/slice_header.h"

#include <array>
#include <cstdint>

namespace ns_avc {

// ref_pic_list_modification of list 0: the flag and the operations up to an
// idc 3 (the same room as the slice header's).
struct rvcRefListModification {
    int32_t flag = 0;
    std::array<rvcListModification, 64> operations{};
    bool operator==(const rvcRefListModification&) const = default;
};

// dec_ref_pic_marking: the three flags and the operations up to an
// operation 0.
struct rvcDecRefPicMarking {
    int32_t no_output_of_prior_pics_flag = 0;
    int32_t long_term_reference_flag = 0;
    int32_t adaptive_ref_pic_marking_mode_flag = 0;
    std::array<rvcMarkingOperation, 64> operations{};
    bool operator==(const rvcDecRefPicMarking&) const = default;
};

void rvc_copy_ref_list_modification(rvcRefListModification* dst, const rvcRefListModification& src);
void rvc_copy_dec_ref_pic_marking(rvcDecRefPicMarking* dst, const rvcDecRefPicMarking& src);

// Into and out of a slice header.
void rvc_store_modification(rvcCSliceNalHeader* header, const rvcRefListModification& src);
void rvc_store_marking(rvcCSliceNalHeader* header, const rvcDecRefPicMarking& src);
void rvc_store_records(rvcCSliceNalHeader* header, const rvcRefListModification& modification,
                       const rvcDecRefPicMarking& marking);
rvcRefListModification rvc_modification_of(const rvcCSliceNalHeader& header);
rvcDecRefPicMarking rvc_marking_of(const rvcCSliceNalHeader& header);

}  // namespace ns_avc
