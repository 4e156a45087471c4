// The encode session's side-information writer as the encoder core sees it:
// the core writes each SEI NAL header and asks for the payload (bits
// information, regions, video assistance) at the start of a picture; the
// payloads are the side-information library's records, filled from the
// session's layer words and the previous picture's statistics.
//
// Threads: the session's thread (the core calls it while coding a picture).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/avc/sideinfo/side_info.h"
#include "codec/enc_core/enc_side_info.h"

namespace ns_codec {

// A 28-byte video-assist record into the side-information writer: four
// 32-bit values (16 bytes) and two 32-bit words (8 bytes), the stream
// parameters the video-assist message carries, and the record's payload
// size (4 bytes), each in the machine's byte order.
inline void SetVideoAssistRecord(ns_base::rvcCPacketUnitExtWriter* writer, const uint8_t* record) {
    std::memcpy(writer->streamParams, record, sizeof(writer->streamParams));
    std::memcpy(&writer->assist.payloadSize, record + 24, sizeof(writer->assist.payloadSize));
}

class rvcCEncSideInfoWriter : public ns_avc::rvcIEncSideInfoWriter {
public:
    // Null with *result set when the records' buffers cannot be made. The
    // core writes the SEI headers through `header` (the session's NAL-header
    // writer, which outlives this writer; null: the core's own). `core` (not
    // owned, may be null) also writes the headers and SPS units the records
    // package themselves.
    static std::unique_ptr<rvcCEncSideInfoWriter> Create(ns_util::rvcResult* result,
                                                         ns_avc::rvcCNalHdrWriter* header = nullptr,
                                                         ns_base::rvcIEncoderCore* core = nullptr);

    bool BitsInfoEnabled() const override { return records_->bitsInfoSwitch != 0; }
    // Milliseconds of stream time.
    uint32_t Clock() const override { return static_cast<uint32_t>(records_->clockMs); }
    ns_util::rvcResult WriteBitsInfo(ns_avc::rvcCBsWriter* writer, const ns_avc::rvcEncStreamConfig& cfg,
                                     bool idr) override;
    ns_util::rvcResult WriteRegions(ns_avc::rvcCBsWriter* writer, const ns_avc::rvcEncRegionOfInterest& roi) override;
    ns_util::rvcResult WriteVideoAssist(ns_avc::rvcCBsWriter* writer, const uint8_t values[16]) override;
    ns_avc::rvcCNalHdrWriter* NalHeaderWriter() override { return header_; }

    // One picture of a layer at frame_rate later: the stream clock moves by
    // the picture's whole milliseconds (1000 / rate, truncated; a rate of 0
    // or less leaves it).
    void AdvanceClock(float frame_rate) {
        if (frame_rate > 0.0f) records_->clockMs += static_cast<int64_t>(1000.0 / static_cast<double>(frame_rate));
    }
    // The picture type the next bits-information record reports.
    void SetPictureType(int32_t type) { records_->pictureType = type; }
    // The configuration's 28-byte video-assist record into the video-assist
    // writer, when one is given (SetVideoAssistRecord).
    void SetVideoAssist(const uint8_t* record) {
        if (record != nullptr) SetVideoAssistRecord(records_.get(), record);
    }

    // The records and the session's words they are filled from.
    ns_base::rvcCPacketUnitExtWriter& records() { return *records_; }

private:
    rvcCEncSideInfoWriter(ns_base::rvcCPacketUnitExtWriter* records, ns_avc::rvcCNalHdrWriter* header)
        : records_(records), header_(header) {}
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> records_;
    ns_avc::rvcCNalHdrWriter* header_ = nullptr;
};

}  // namespace ns_codec
