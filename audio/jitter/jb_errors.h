// Result codes of the jitter buffer. Inner layers return them negated (for
// example -5007); the interface operations store the positive code in the
// instance's error field. JbErrorName gives each code's name.
#pragma once

#include <cstdint>

namespace simpleWren {

inline constexpr int16_t kJbOtherError = 1;
inline constexpr int16_t kJbFaultyInstruction = 1001;
inline constexpr int16_t kJbFaultyNetworkType = 1002;
inline constexpr int16_t kJbFaultyDelayValue = 1003;
inline constexpr int16_t kJbFaultyPlayoutMode = 1004;
inline constexpr int16_t kJbCorruptInstance = 1005;
inline constexpr int16_t kJbIllegalMasterSlaveSwitch = 1006;
inline constexpr int16_t kJbMasterSlaveError = 1007;
inline constexpr int16_t kJbUnknownBufstatDecision = 2001;
inline constexpr int16_t kJbRecoutErrorDecoding = 2002;
inline constexpr int16_t kJbRecoutErrorSampleUnderrun = 2003;
inline constexpr int16_t kJbRecoutErrorDecodedTooMuch = 2004;
inline constexpr int16_t kJbRecinCngError = 3001;
inline constexpr int16_t kJbRecinUnknownPayload = 3002;
inline constexpr int16_t kJbRecinBufferInsertError = 3003;
inline constexpr int16_t kJbPacketBufferInitError = 4001;
inline constexpr int16_t kJbPacketBufferInsertError1 = 4002;  // 4002..4006: the split piece that failed
inline constexpr int16_t kJbPacketBufferInsertError2 = 4003;
inline constexpr int16_t kJbPacketBufferInsertError3 = 4004;
inline constexpr int16_t kJbPacketBufferInsertError4 = 4005;
inline constexpr int16_t kJbPacketBufferInsertError5 = 4006;
inline constexpr int16_t kJbUnknownG723Header = 4007;
inline constexpr int16_t kJbPacketBufferNonexistingPacket = 4008;
inline constexpr int16_t kJbPacketBufferNotInitialized = 4009;
inline constexpr int16_t kJbAmbiguousIlbcFrameSize = 4010;
inline constexpr int16_t kJbCodecDbFull = 5001;
inline constexpr int16_t kJbCodecDbNotExist = 5002;  // 5002..5005
inline constexpr int16_t kJbCodecDbUnknownCodec = 5006;
inline constexpr int16_t kJbCodecDbPayloadTaken = 5007;
inline constexpr int16_t kJbCodecDbUnsupportedCodec = 5008;
inline constexpr int16_t kJbCodecDbUnsupportedFs = 5009;
inline constexpr int16_t kJbDtmfDecParameterError = 6001;
inline constexpr int16_t kJbDtmfInsertError = 6002;
inline constexpr int16_t kJbDtmfGenUnknownSampFreq = 6003;
inline constexpr int16_t kJbDtmfNotSupported = 6004;
inline constexpr int16_t kJbRedSplitError = 7001;  // 7001, 7002
inline constexpr int16_t kJbRtpTooShortPacket = 7003;
inline constexpr int16_t kJbRtpCorruptPacket = 7004;

// Older names kept by the instance code.
inline constexpr int16_t kJbCodecUnknown = kJbCodecDbUnknownCodec;
inline constexpr int16_t kJbUnsupportedRate = kJbCodecDbUnsupportedFs;

// The name of a code (its magnitude counts), or null for an unlisted code.
const char* JbErrorName(int code);

}  // namespace simpleWren
