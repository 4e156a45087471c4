#include "codec/avc/enc_wrapper/enc_side_info_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_codec {

std::unique_ptr<rvcCEncSideInfoWriter> rvcCEncSideInfoWriter::Create(ns_util::rvcResult* result,
                                                                     ns_avc::rvcCNalHdrWriter* header,
                                                                     ns_base::rvcIEncoderCore* core) {
    ns_util::rvcResult r = 0;
    ns_base::rvcCPacketUnitExtWriter* records = ns_base::rvcCPacketUnitExtWriter::Create(core, header, &r);
    if (records == nullptr) {
        if (result != nullptr) *result = ns_util::rvcFailed(r) ? r : static_cast<ns_util::rvcResult>(0xFCF3FFEFu);
        return nullptr;
    }
    std::unique_ptr<rvcCEncSideInfoWriter> w(new (std::nothrow) rvcCEncSideInfoWriter(records, header));
    if (!w) {
        delete records;
        if (result != nullptr) *result = static_cast<ns_util::rvcResult>(0xFCF0FFEFu);
        return nullptr;
    }
    if (result != nullptr) *result = 0;
    return w;
}

ns_util::rvcResult rvcCEncSideInfoWriter::WriteBitsInfo(ns_avc::rvcCBsWriter* writer, const ns_avc::rvcEncStreamConfig&,
                                                        bool idr) {
    ns_base::rvcCPacketUnitExtWriter& w = *records_;
    // The core decided the record is due (IDR and intra pictures, else once a second).
    w.pictureType = idr ? 2 : w.pictureType;
    w.lastBitsInfoMs = w.clockMs;
    w.FillBitsInfo();
    if (ns_util::rvcResult r = w.bits.Write(writer); ns_util::rvcFailed(r)) return r;
    writer->EndNalUnit();
    return 0;
}

ns_util::rvcResult rvcCEncSideInfoWriter::WriteRegions(ns_avc::rvcCBsWriter* writer,
                                                       const ns_avc::rvcEncRegionOfInterest&) {
    if (!records_->roi) return static_cast<ns_util::rvcResult>(0xFCEBFFBF);
    if (ns_util::rvcResult r = records_->roi->Write(writer); ns_util::rvcFailed(r)) return r;
    // The record's size counts whole bytes: its last byte is completed with
    // zero bits, so that the stop bit follows the payload (a region list
    // alone ends 4 bits before its byte boundary).
    while (!writer->ByteAligned()) writer->PutBits(1, 0);
    writer->EndNalUnit();
    return 0;
}

ns_util::rvcResult rvcCEncSideInfoWriter::WriteVideoAssist(ns_avc::rvcCBsWriter* writer, const uint8_t values[16]) {
    std::memcpy(records_->assistBlock, values, sizeof(records_->assistBlock));
    records_->FillVideoAssist();
    if (ns_util::rvcResult r = records_->assist.Write(writer); ns_util::rvcFailed(r)) return r;
    writer->EndNalUnit();
    return 0;
}

}  // namespace ns_codec
