// The test stand-in of the screen-share module (libkqrshare.so, built beside
// the test programs from fake_kqrshare.cpp): a share viewer and remote
// controller that record every call (object, slot, argument bytes) and
// answer the results a test scripts per slot. Tests reach its hooks through
// `fake_kqr::api` (kqr_fake_support.cpp), which opens the module by path.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum fake_kqr_object { fake_kqr_viewer_object = 0, fake_kqr_controller_object = 1, fake_kqr_engine_object = 2 };

struct fake_kqr_call {
    int32_t object;  // fake_kqr_object
    int32_t slot;
    uint32_t length;  // bytes used in `bytes`
    uint8_t bytes[96];
};

// The hooks the module exports.
void fake_kqr_reset();
// The result of a slot of the viewer or controller from now on (0 by default).
void fake_kqr_script(int32_t object, int32_t slot, int32_t result);
// kqr_create_viewer answers `result` and, when `null_viewer`, no viewer.
void fake_kqr_script_create(int32_t result, int32_t null_viewer);
uint32_t fake_kqr_call_count();
int32_t fake_kqr_call_at(uint32_t index, fake_kqr_call* out);
// Viewers and controllers not yet released.
int32_t fake_kqr_live_objects();
// Through the sharing sink of the last set-up record: asks it for `id`
// (slot 2) and, when it answers, calls slot 4 of what it gave with (a, b, c).
int32_t fake_kqr_fire_sharing_event(uint32_t id, intptr_t a, intptr_t b, intptr_t c);
// Through the remote-control sink given to the last controller start: slot 3.
int32_t fake_kqr_fire_remote_event(intptr_t a, intptr_t b, intptr_t c);
}
