// The exit event shared by the IPC thread (which owns and closes it), the
// last rundown and the main thread at shutdown (which set it). It is set and
// cleared under one lock, so a closed event is never signalled.
#pragma once

#include "compat/process/process_event.h"

#include <memory>

// Takes ownership; null clears.
void ipc_exit_event_store(std::unique_ptr<compat::process_event> event);
// Sets it when one is held; false otherwise.
bool ipc_exit_event_set();
// The held event for waiting (only its owner, the IPC thread, waits on it and
// closes it); null when none.
compat::process_event* ipc_exit_event_get();
// Clears the handle under the lock, then closes the event.
void ipc_exit_event_close();
