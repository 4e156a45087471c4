/*
 * Maps a jitter-buffer result code, negated or not, to a fixed name by searching a small table of
 * code ranges.
 */
#include "audio/jitter/jb_errors.h"

#include <cstdlib>

namespace simpleWren {

const char* JbErrorName(int code) {
    struct Row {
        int from, to;
        const char* name;
    };
    // Both ends of a range are included. The ranges do not overlap, so row order does not affect
    // the result; a new row must keep it that way. Codes 4002 to 4006 share one row, so -4004
    // gives PBUFFER_INSERT_ERROR1.
    static constexpr Row rows[] = {
        {1, 1, "OTHER_ERROR"},
        {1001, 1001, "FAULTY_INSTRUCTION"},
        {1002, 1002, "FAULTY_NETWORK_TYPE"},
        {1003, 1003, "FAULTY_DELAYVALUE"},
        {1004, 1004, "FAULTY_PLAYOUTMODE"},
        {1005, 1005, "CORRUPT_INSTANCE"},
        {1006, 1006, "ILLEGAL_MASTER_SLAVE_SWITCH"},
        {1007, 1007, "MASTER_SLAVE_ERROR"},
        {2001, 2001, "UNKNOWN_BUFSTAT_DECISION"},
        {2002, 2002, "RECOUT_ERROR_DECODING"},
        {2003, 2003, "RECOUT_ERROR_SAMPLEUNDERRUN"},
        {2004, 2004, "RECOUT_ERROR_DECODED_TOO_MUCH"},
        {3001, 3001, "RECIN_CNG_ERROR"},
        {3002, 3002, "RECIN_UNKNOWNPAYLOAD"},
        {3003, 3003, "RECIN_BUFFERINSERT_ERROR"},
        {4001, 4001, "PBUFFER_INIT_ERROR"},
        {4002, 4006, "PBUFFER_INSERT_ERROR1"},
        {4007, 4007, "UNKNOWN_G723_HEADER"},
        {4008, 4008, "PBUFFER_NONEXISTING_PACKET"},
        {4009, 4009, "PBUFFER_NOT_INITIALIZED"},
        {4010, 4010, "AMBIGUOUS_ILBC_FRAME_SIZE"},
        {5001, 5001, "CODEC_DB_FULL"},
        {5002, 5005, "CODEC_DB_NOT_EXIST"},
        {5006, 5006, "CODEC_DB_UNKNOWN_CODEC"},
        {5007, 5007, "CODEC_DB_PAYLOAD_TAKEN"},
        {5008, 5008, "CODEC_DB_UNSUPPORTED_CODEC"},
        {5009, 5009, "CODEC_DB_UNSUPPORTED_FS"},
        {6001, 6001, "DTMF_DEC_PARAMETER_ERROR"},
        {6002, 6002, "DTMF_INSERT_ERROR"},
        {6003, 6003, "DTMF_GEN_UNKNOWN_SAMP_FREQ"},
        {6004, 6004, "DTMF_NOT_SUPPORTED"},
        {6010, 6810, "iSAC ERROR"},
        {7001, 7002, "RED_SPLIT_ERROR"},
        {7003, 7003, "RTP_TOO_SHORT_PACKET"},
        {7004, 7004, "RTP_CORRUPT_PACKET"},
    };
    // Inner layers return codes negated while the instance stores them positive; dropping the sign
    // lets one table serve both.
    const int magnitude = std::abs(code);
    for (const Row& r : rows)
        if (magnitude >= r.from && magnitude <= r.to) return r.name;
    // Reached for 0 and for gaps such as 5010, so callers must check before printing. Names found
    // are string literals and are not to be freed.
    return nullptr;
}

}  // namespace simpleWren
