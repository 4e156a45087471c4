// The project's FairPlay stand-in: the same inputs and outputs as the
// genuine component, with a documented convention of its own
// (docs/fairplay-standin.md). Without a genuine component a real device stops
// at fp-setup; senders of this project speak the stand-in's convention.
#pragma once

#include "as/vantor/server/fairplay/fp_component.h"

const fp_component& fp_standin_component();

// Payload types of the mirroring packet header (bytes 4..5, little-endian).
constexpr uint16_t fp_mirror_video = 0;
constexpr uint16_t fp_mirror_codec_config = 1;
