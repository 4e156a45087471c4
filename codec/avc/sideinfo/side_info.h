// Side information in SEI NAL units (payload type 5, user data): the
// video-assist record ("TARN"), the bits-info record ("BSIF") and the
// picture-ROI record ("XQPR", pic_roi_info.h); the SEI framing that hands a
// payload to its record parser, the bits-info scan of a whole access unit,
// and on the writing side the packaging of SEI NAL units in front of an
// encoder's output.
//
// Threads: every object belongs to one decoder or encoder on one thread.
#pragma once

#include "codec/avc/sideinfo/layout_info.h"
#include "codec/avc/sideinfo/pic_roi_info.h"
#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/base/sps.h"
#include "codec/util/encoder_core_iface.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>

namespace ns_base {

// The tags as 32-bit values (the four bytes in stream order, little-endian).
constexpr uint32_t rvcVideoAssistTag() { return 'T' | 'A' << 8 | 'R' << 16 | uint32_t('N') << 24; }
constexpr uint32_t rvcPicRoiTag() { return 'X' | 'Q' << 8 | 'P' << 16 | uint32_t('R') << 24; }

class rvcCVideoAssistInfoExt {
public:
    virtual ~rvcCVideoAssistInfoExt() = default;
    int32_t payloadType = 5;
    int32_t payloadSize = 20;
    int32_t assistValue[4] = {};
    uint32_t assistWord[2] = {};
    int32_t assistRect[4] = {0, 0, -1, 0};
};

class rvcCVideoAssistInfoExtParser : public rvcCVideoAssistInfoExt {
public:
    // Reads after the tag: 16 data bytes, and the rectangle when more than 23
    // bytes are left in the NAL unit. Nothing read with 15 or fewer.
    virtual ns_util::rvcResult Parse(ns_avc::rvcCBsReader* reader);
};

class rvcCVideoAssistInfoExtWriter : public rvcCVideoAssistInfoExt {
public:
    // The whole SEI message (24 data bytes); null writer 0xffceffbf.
    virtual ns_util::rvcResult Write(rvcCEncBitstream* writer) const;
};

struct rvcBitsInfo {
    int32_t bitsField0 = 0, bitsField1 = 0, bitsField2 = 0, bitrateKbps = 0, bitsField3 = 0, bitsField4 = 0,
            bitsField5 = 0;
    int32_t bitsField6 = 0, bitsField7 = 0, bitsField8 = 0, bitsField9 = 0;
    int32_t keyFrame = 0, layerCount = 0, bitsFlagA = 0, bitsLevel = 0, bitsFlagB = 0, bitsFlagC = 0;
};

class rvcCBitsInfoExt {
public:
    virtual ~rvcCBitsInfoExt() = default;
    int32_t payloadType = 5;
    int32_t payloadSize = 27;
    rvcBitsInfo info;
    uint8_t copy[200] = {};
};

// The decoder's bits-info record: it is not read through the SEI framing
// but filled by rvcScanBitsInfo, so Parse reads nothing.
class rvcCBitsInfoExtParser : public rvcCBitsInfoExt {
public:
    virtual ns_util::rvcResult Parse(ns_avc::rvcCBsReader*) { return 0; }
};

class rvcCBitsInfoExtWriter : public rvcCBitsInfoExt {
public:
    // The whole SEI message (27-byte payload); null writer 0xff99ffbf.
    virtual ns_util::rvcResult Write(rvcCEncBitstream* writer) const;
};

// 1 when a bits-info record was found among the SEI NAL units at the front
// of the Annex B buffer and unpacked into `record`, else 0.
int32_t rvcScanBitsInfo(rvcCBitsInfoExt* record, const uint8_t* buffer, int32_t length);

// The decoder side: frames the first SEI message of an SEI NAL unit and
// hands "TARN" and "XQPR" payloads to their parsers.
class rvcCPacketUnitExtParser {
public:
    static rvcCPacketUnitExtParser* Create();
    virtual ~rvcCPacketUnitExtParser() = default;
    virtual ns_util::rvcResult Init();
    virtual ns_util::rvcResult Release();

    // The reader is positioned after the NAL header byte. 0 for payloads
    // that are not tagged records or too short, else the record parser's result.
    ns_util::rvcResult ParseSeiPayload(ns_avc::rvcCBsReader* reader);

    rvcCVideoAssistInfoExtParser* assist() const { return assist_.get(); }
    rvcCPicRoiInfoExtParser* roi() const { return roi_.get(); }
    rvcCBitsInfoExtParser* bits() const { return bits_.get(); }
    // Whether an assist record was parsed since creation.
    bool has_assist() const { return has_assist_; }

private:
    std::unique_ptr<rvcCVideoAssistInfoExtParser> assist_;
    std::unique_ptr<rvcCBitsInfoExtParser> bits_;
    std::unique_ptr<rvcCPicRoiInfoExtParser> roi_;
    bool has_assist_ = false;
};

// Packages a staged NAL unit (header byte first) as Annex B: 00 00 00 01,
// the first two bytes as they are, then emulation prevention. Returns the
// packaged size, or -1 when it does not fit `capacity`.
int32_t rvcPackageNal(const uint8_t* staged, int32_t n, uint8_t* out, int32_t capacity);

// What the encode session gives the writer for the bits-info record: the
// layer's parameters (set when the layer is configured) ...
struct rvcBitsInfoLayerParams {
    int32_t field0 = 0, field1 = 0, field2 = 0, field4 = 0, field5 = 0;
    int32_t temporalLayers = 0;  // the layer count the stream layout uses too
    int32_t flagA = 0;
    int32_t level = 0;
    int64_t targetBitrateBps = 0;
};

// ... and the encoder core's statistics of the picture (set per picture).
struct rvcBitsInfoPictureStats {
    int32_t field3 = 0;
    int32_t field6 = 0, field7 = 0, field8 = 0, field9 = 0;
    int32_t flagB = 0, flagC = 0;
};

// The encoder side's side-information writer. The SEI NAL headers and the
// SPS NAL units it stages are written by the encoder core it was made with
// (WriteSeiHeader, WriteSps) through the core's SEI header writer; without a
// core the writer writes the SEI header byte (nal_ref_idc 0, type 6) and
// the SPS itself.
class rvcCPacketUnitExtWriter {
public:
    static constexpr int32_t kStagingBytes = 2048;
    static constexpr int32_t kOutputBytes = 2080;

    // Allocates the object and its two buffers (0xfcf3ffef, 0xfcf0ffef) and
    // runs Init; null with *result set on failure. Neither the core nor the
    // header writer is owned; both may be null.
    static rvcCPacketUnitExtWriter* Create(rvcIEncoderCore* encoderCore, ns_avc::rvcCNalHdrWriter* seiHeaderWriter,
                                           ns_util::rvcResult* result);
    virtual ~rvcCPacketUnitExtWriter();
    rvcCPacketUnitExtWriter(const rvcCPacketUnitExtWriter&) = delete;
    rvcCPacketUnitExtWriter& operator=(const rvcCPacketUnitExtWriter&) = delete;

    // Releases, then makes fresh records (bits info, picture ROI, video
    // assist, stream layout, bitstream info) and the bit writer; 0 or the
    // ROI writer's failure.
    virtual ns_util::rvcResult Init();
    // Deletes the picture-ROI writer and returns the other records to their
    // defaults; 0.
    virtual ns_util::rvcResult Release();

    // Builds one SEI NAL unit (kind 0 video assist, 1 bits info, 2 picture
    // ROI) and inserts it in front of the `*length` bytes at `buffer`, which
    // holds `capacity` bytes; *length grows by its size. 0 when nothing was
    // written; 0xFCE9FFBA (nothing changed) when the unit does not fit.
    ns_util::rvcResult InsertSideInfoNal(int32_t kind, uint8_t* buffer, int32_t* length, int32_t capacity);
    // Lets the encoder core write `parameters` as an SPS NAL unit (header
    // nal_ref_idc 3, type 7) into the staging buffer (without a core or a
    // header writer the SPS writer writes it) and appends it, packaged as
    // Annex B, at buffer + *length (capacity bytes in all); *length grows by
    // its size. 0xFCE8FFBF for a null argument, 0xFCE7FFBA (nothing changed)
    // when the unit does not fit, else the writer's failure.
    ns_util::rvcResult AppendSpsNal(const ns_avc::rvcCSpsWriter& parameters, uint8_t* buffer, int32_t* length,
                                    int32_t capacity);
    // Fill and write the two UUID records into `writer`, which is then
    // flushed to the byte boundary and marked; no stop bit is added. The
    // layout takes the session's temporal-layer count and target rate and
    // the coded and display sizes (rvcLayoutSize); the bitstream info
    // counts a reference frame up when `countUp` is set and stores nalCount.
    ns_util::rvcResult WriteStreamLayout(ns_avc::rvcCBsWriter* writer, uint64_t firstSize, uint64_t secondSize);
    ns_util::rvcResult WriteBitstreamInfo(ns_avc::rvcCBsWriter* writer, bool countUp, int32_t nalCount);
    // Whether a bits-info record is due for this picture type (stamps the clock when it is).
    bool IsBitsInfoDue(int32_t picture_type);
    // Fills the bits-info record from the session's fields: the layer's
    // parameters, its target rate in kbit/s (bits per second / 1000), the
    // key-frame flag (picture type 2) and the picture's statistics. A
    // bits-info write does this first.
    void FillBitsInfo();
    // Fills the video-assist record from the session's stream parameters
    // (assistValue, then assistWord) and its assist block (assistRect). A
    // video-assist write does this first.
    void FillVideoAssist();

    rvcCVideoAssistInfoExtWriter assist;
    rvcCBitsInfoExtWriter bits;
    std::unique_ptr<rvcCPicRoiInfoExtWriter> roi;
    rvcCStreamLayoutExtWriter streamLayout;
    rvcCBitstreamInfoExtWriter bitstreamInfo;
    int32_t bitsInfoSwitch = 1;
    int32_t pictureType = 0;  // set by the session before a bits-info write
    rvcBitsInfoLayerParams bitsLayer;    // set by the session
    rvcBitsInfoPictureStats bitsStats;   // set by the session per picture
    // The session's stream parameters the video-assist record carries: four
    // values, then two words.
    int32_t streamParams[6] = {};
    // The session's 16-byte assist block (the record's rectangle; a negative
    // third or fourth value: none).
    int32_t assistBlock[4] = {0, 0, -1, 0};
    rvcIEncoderCore* encoderCore = nullptr;
    ns_avc::rvcCNalHdrWriter* seiHeaderWriter = nullptr;
    int64_t clockMs = 0;
    int64_t lastBitsInfoMs = 0;

private:
    rvcCPacketUnitExtWriter() = default;
    // The SEI NAL header (nal_ref_idc 0, type 6) into the bit writer.
    ns_util::rvcResult WriteSeiHeader();
    uint8_t* staging_ = nullptr;
    uint8_t* output_ = nullptr;
    ns_avc::rvcCBsWriter writer_;
};

}  // namespace ns_base
