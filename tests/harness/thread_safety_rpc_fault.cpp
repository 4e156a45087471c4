// Not a test program: the test thread_safety_rpc_fault_check parses this file
// with clang's thread-safety analysis and expects it refused. It adds to the
// RPC run time a read of a registration's call count without the run time's
// lock (the counts name that lock, `rt().lock`, though they live in another
// object); the locked read beside it is what the run time does and must pass.
#include "compat/rpc/server.cpp"

namespace compat::rpc {
namespace {

uint32_t in_flight_locked(const registration& reg) {
    compat::section_guard guard(rt().lock);
    return reg.in_flight;
}

uint32_t in_flight_unlocked(const registration& reg) {
    return reg.in_flight;  // the fault: the count without the run time's lock
}

}  // namespace

uint32_t thread_safety_rpc_fault_use(const std::shared_ptr<registration>& reg);
uint32_t thread_safety_rpc_fault_use(const std::shared_ptr<registration>& reg) {
    return in_flight_locked(*reg) + in_flight_unlocked(*reg);
}

}  // namespace compat::rpc
