/*
 * Copies the list-modification and reference-marking records between standalone values and a slice
 * header. Storing into a header and reading back with the `_of` functions cover the same members,
 * so a record survives the round trip unchanged. The header must exist: only the two plain copy
 * functions accept a null destination.
 */
#include "codec/avc/decoder/slice_records.h"

namespace ns_avc {

void rvc_copy_ref_list_modification(rvcRefListModification* dst, const rvcRefListModification& src) {
    if (dst) *dst = src;
}

void rvc_copy_dec_ref_pic_marking(rvcDecRefPicMarking* dst, const rvcDecRefPicMarking& src) {
    if (dst) *dst = src;
}

void rvc_store_modification(rvcCSliceNalHeader* header, const rvcRefListModification& src) {
    header->ref_pic_list_modification_flag_l0 = src.flag;
    // The whole array is replaced, not just the entries up to the terminator, so no operation of
    // an earlier slice stays behind it.
    header->listModification = src.operations;
}

void rvc_store_marking(rvcCSliceNalHeader* header, const rvcDecRefPicMarking& src) {
    header->no_output_of_prior_pics_flag = src.no_output_of_prior_pics_flag;
    header->long_term_reference_flag = src.long_term_reference_flag;
    header->adaptive_ref_pic_marking_mode_flag = src.adaptive_ref_pic_marking_mode_flag;
    header->markingOperation = src.operations;
}

void rvc_store_records(rvcCSliceNalHeader* header, const rvcRefListModification& modification,
                       const rvcDecRefPicMarking& marking) {
    rvc_store_modification(header, modification);
    rvc_store_marking(header, marking);
}

rvcRefListModification rvc_modification_of(const rvcCSliceNalHeader& header) {
    rvcRefListModification m;
    m.flag = header.ref_pic_list_modification_flag_l0;
    m.operations = header.listModification;
    return m;
}

rvcDecRefPicMarking rvc_marking_of(const rvcCSliceNalHeader& header) {
    rvcDecRefPicMarking m;
    m.no_output_of_prior_pics_flag = header.no_output_of_prior_pics_flag;
    m.long_term_reference_flag = header.long_term_reference_flag;
    m.adaptive_ref_pic_marking_mode_flag = header.adaptive_ref_pic_marking_mode_flag;
    // All 64 entries are taken because the record's defaulted equality compares each of them, used
    // or not.
    m.operations = header.markingOperation;
    return m;
}

}  // namespace ns_avc
