// The session's reads and writes of the core's source picture record: its
// 16-bit picture number, 8-bit layer index, temporal id and picture type
// (the session's picture types: 0 inter, 2 IDR, 3 intra, 4 repeated).
#pragma once

#include <cstdint>

#include "codec/enc_core/enc_core.h"

namespace ns_codec {

inline void SetPictureNumber(ns_avc::rvcEncPictureInput* picture, uint16_t number) { picture->picture_id = number; }
inline void SetLayerIndex(ns_avc::rvcEncPictureInput* picture, uint8_t layer) { picture->layer_index = layer; }
inline void SetTemporalId(ns_avc::rvcEncPictureInput* picture, uint8_t temporal_id) {
    picture->temporal_id = temporal_id;
}
inline uint8_t GetTemporalId(const ns_avc::rvcEncPictureInput& picture) {
    return static_cast<uint8_t>(picture.temporal_id);
}
// Any other type than IDR, intra and repeated is coded as an inter picture.
inline void SetPictureType(ns_avc::rvcEncPictureInput* picture, uint8_t type) {
    picture->type = type == 2   ? ns_avc::rvcEncPictureType::Idr
                    : type == 3 ? ns_avc::rvcEncPictureType::I
                    : type == 4 ? ns_avc::rvcEncPictureType::Static
                                : ns_avc::rvcEncPictureType::P;
}
inline uint8_t GetPictureType(const ns_avc::rvcEncPictureInput& picture) {
    switch (picture.type) {
        case ns_avc::rvcEncPictureType::Idr: return 2;
        case ns_avc::rvcEncPictureType::I: return 3;
        case ns_avc::rvcEncPictureType::Static: return 4;
        default: return 0;
    }
}

}  // namespace ns_codec
