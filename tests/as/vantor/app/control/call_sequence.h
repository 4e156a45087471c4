// Call sequences of an admitted meeting client, run on the host RPC
// interface's own routines (as the run time runs them, one after the other,
// without a socket): bytes are read as a sequence of calls with their
// payloads, run on one connection's host object, and the sequence ends with
// a disconnect. Then a second connection is run down as a vanished client's
// would be, which must set the exit event. Used by the seeded sequence test
// and by the payload fuzz target.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace call_sequence {

struct outcome {
    uint32_t calls = 0;             // calls run before the disconnect
    bool connected = false;         // the connect made a host object
    bool disconnect_answered = false;  // answered true
    double disconnect_seconds = 0;  // how long the disconnect took
    bool exit_event_set = false;    // by the rundown of the last connection
    double teardown_seconds = 0;    // until every host object was taken down
    std::string transcript;         // the calls, one per line
};

// Runs one sequence read from `bytes` (every byte string is a valid one).
// The caller has installed the receivers' doubles, a main window and an
// exit event.
outcome run(std::span<const uint8_t> bytes);

// A sequence of `calls` calls drawn from `random` as bytes for run().
std::vector<uint8_t> draw(std::mt19937& random, uint32_t calls);

}  // namespace call_sequence
