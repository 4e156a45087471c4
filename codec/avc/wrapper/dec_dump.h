// The decoder's failed-unit dump: collects the parameter sets, the last IDR
// unit and the current unit of a stream so that a failing unit can be written
// to disk, with the decoder's reference picture, for replay outside the
// program. Off after construction and never switched on by the decoder
// itself; when a debugging build switches it on, it writes into the user's
// log folder with exclusive creation and without following links.
//
// Threads: owned by one decoder wrapper, used from the decoding thread.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ns_base {

class rvcCDecDump {
public:
    explicit rvcCDecDump(int32_t instance) : instance_(instance) {}

    void SetEnabled(int32_t on) { enable_ = on; }
    int32_t enabled() const { return enable_; }
    // The stream's codec: 0 (H.264) is the only one with a file name.
    void SetCodecType(uint8_t type) { codec_type_ = type; }
    // The folder files go to (default: the user's log folder).
    void SetFolder(std::string folder) { folder_ = std::move(folder); }

    // Gives one unit in Annex B form (start codes included). With the flags
    // of the core's last-unit report; *out_flag = 1 when an IDR unit was kept.
    void Append(const uint8_t* unit, size_t size, int32_t is_current, int32_t reset, int32_t add, int32_t idr,
                int32_t third, int32_t* out_flag);
    // NAL payloads, each written behind 00 00 00 01.
    static std::vector<uint8_t> AnnexB(const uint8_t* const* nals, const int32_t* lengths, int32_t count);
    void SetReference(const ns_util::rvcVppPicDesc* picture);
    // Writes "codec_decoder_bs_<time>.264" and, without a kept IDR unit,
    // "codec_decoder_ref_[WxH]_<time>.yuv": 0, 0xFCD3FFF5 (disabled),
    // 0xFCBAFFF5 (bitstream file; also for a codec type other than 0, which
    // has no file name), 0xFC88FFF5 (reference file).
    ns_util::rvcResult WriteFiles();
    // The names of the last WriteFiles (for tests).
    const std::vector<std::string>& written() const { return written_; }

    size_t parameter_bytes() const { return parameter_sets_.size(); }

private:
    int32_t instance_;
    uint8_t codec_type_ = 0;
    int32_t enable_ = 0;
    int32_t idr_stored_ = 0;
    std::string folder_;
    std::vector<uint8_t> current_;
    const ns_util::rvcVppPicDesc* reference_ = nullptr;
    std::vector<uint8_t> parameter_sets_, idr_, third_;
    std::vector<std::string> written_;
};

}  // namespace ns_base
