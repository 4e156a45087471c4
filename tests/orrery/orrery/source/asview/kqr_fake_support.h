// The test side of the screen-share module stand-in: its hooks, reached by
// opening the module beside the test program (the view's binding opens the
// same library, so both see one state).
#pragma once

#include <string>
#include <vector>

#include "tests/orrery/orrery/source/asview/fake_kqrshare.h"

namespace fake_kqr {

struct hooks {
    decltype(&fake_kqr_reset) reset = nullptr;
    decltype(&fake_kqr_script) script = nullptr;
    decltype(&fake_kqr_script_create) script_create = nullptr;
    decltype(&fake_kqr_call_count) call_count = nullptr;
    decltype(&fake_kqr_call_at) call_at = nullptr;
    decltype(&fake_kqr_live_objects) live_objects = nullptr;
    decltype(&fake_kqr_fire_sharing_event) fire_sharing_event = nullptr;
    decltype(&fake_kqr_fire_remote_event) fire_remote_event = nullptr;
};

// Null when the module is not beside the program.
const hooks* api();

// Every call recorded so far, in order.
std::vector<fake_kqr_call> calls();
// The slots called on one object, in order.
std::vector<int> slots(int object);
// The calls of one object and slot.
std::vector<fake_kqr_call> calls_of(int object, int slot);

}  // namespace fake_kqr
