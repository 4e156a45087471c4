// NAL-level record family: the packetized-unit root and the NAL unit header
// with its parser and writer. Records are plain data owned by one parser or
// writer on one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/util/result.h"

namespace ns_base {

// A result code given as its 32-bit pattern.
constexpr ns_util::rvcResult rvcCode(uint32_t pattern) { return static_cast<ns_util::rvcResult>(pattern); }

class rvcCPacketizedUnit {
public:
    virtual ~rvcCPacketizedUnit() = default;
    virtual void SetSyntaxMode(int32_t) {}
};

}  // namespace ns_base

namespace ns_avc {

class rvcCNalUnitHeader : public ns_base::rvcCPacketizedUnit {
public:
    virtual int32_t GetNalRefIdc() const { return nal_ref_idc; }
    virtual int32_t GetNalUnitType() const { return nal_unit_type; }

    void SetHeader(int32_t refIdc, int32_t unitType) {
        forbidden_zero_bit = 0;
        nal_ref_idc = refIdc;
        nal_unit_type = unitType;
        headerAux = 0;
    }
    void CopyHeader(const rvcCNalUnitHeader& other) {
        forbidden_zero_bit = other.forbidden_zero_bit;
        nal_ref_idc = other.GetNalRefIdc();
        nal_unit_type = other.GetNalUnitType();
        headerAux = other.headerAux;
    }
    bool IsIdr() const { return nal_unit_type == 5; }

    int32_t forbidden_zero_bit = 0;
    int32_t nal_ref_idc = 0;
    int32_t nal_unit_type = -1;
    int32_t headerAux = 0;
};

class rvcCSpsParser;

class rvcCNalHdrParser : public rvcCNalUnitHeader {
public:
    explicit rvcCNalHdrParser(int32_t tag = 0) : instanceTag(tag) {}
    // A header parser with syntax mode 1 and the header fields at their
    // defaults; null and 0xffc0ffee when it cannot be allocated, else result 0.
    static std::unique_ptr<rvcCNalHdrParser> Create(int32_t instanceTag, ns_util::rvcResult* result);
    // An SPS parser with the SPS defaults and the header fields of `header`
    // (sps.h); null and 0xff78ffee when it cannot be allocated, else result 0.
    static std::unique_ptr<rvcCSpsParser> CreateSpsParser(int32_t instanceTag, const rvcCNalHdrParser& header,
                                                          ns_util::rvcResult* result);
    void SetSyntaxMode(int32_t mode) override { syntaxMode = mode; }
    // Reads the header byte.
    ns_util::rvcResult Process(rvcCBsReader* reader);

    int32_t instanceTag = 0;
    int32_t syntaxMode = 1;
};

class rvcCSpsWriter;
class rvcCPpsWriter;

class rvcCNalHdrWriter : public rvcCNalUnitHeader {
public:
    // A header writer with the header fields at their defaults; null and
    // 0xffc5ffee when it cannot be allocated, else result 0.
    static std::unique_ptr<rvcCNalHdrWriter> Create(ns_util::rvcResult* result);
    // Parameter-set writers with their defaults and this writer's header
    // fields (sps.h, pps.h); null and 0xff6affee (SPS) or 0xfea7ffee (PPS)
    // when they cannot be allocated, else result 0.
    std::unique_ptr<rvcCSpsWriter> CreateSpsWriter(ns_util::rvcResult* result) const;
    std::unique_ptr<rvcCPpsWriter> CreatePpsWriter(ns_util::rvcResult* result) const;
    ns_util::rvcResult Process(rvcCBsWriter* writer) const;
};

}  // namespace ns_avc
