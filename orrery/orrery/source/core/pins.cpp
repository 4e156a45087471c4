/*
 * Carries calls from an output to the input connected to it, and runs both sides of the guard
 * handshake. Optional abilities are looked up through QueryInterface on each call and released
 * straight after use, so an input without one gets a default: connection allowed, no acceleration,
 * no limits.
 */
#include "orrery/orrery/source/core/pins.h"

#include <atomic>

namespace Orrery {

ErrorCode AskGuardConnect(IKplUnknown* input, const IID& guard_iid) {
    IInputGuard* guard = nullptr;
    // An input without a guard accepts any upstream, so a failed lookup counts as consent.
    if (Failed(input->QueryInterface(guard_iid, reinterpret_cast<void**>(&guard))) || guard == nullptr) {
        return err::ok;
    }
    const ErrorCode result = guard->OnConnect();
    guard->Release();
    return result;
}

void TellGuardDisconnect(IKplUnknown* input, const IID& guard_iid) {
    IInputGuard* guard = nullptr;
    if (Failed(input->QueryInterface(guard_iid, reinterpret_cast<void**>(&guard))) || guard == nullptr) return;
    guard->OnDisconnect();
    guard->Release();
}

ErrorCode CVideoOutput::QueryAccel(int32_t* kind, uint64_t* param) {
    if (kind == nullptr || param == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (input_ == nullptr) {
        *kind = accel::accepted;
        return err::ok;
    }
    IVideoAccelInput* accel_input = nullptr;
    if (Failed(input_->QueryInterface(IID_IVideoAccelInput, reinterpret_cast<void**>(&accel_input))) ||
        accel_input == nullptr) {
        *kind = accel::not_accepted;
        return err::ok;
    }
    // Any answer but 0 means not accepted, including the positive code 1, which Failed would let
    // through.
    if (accel_input->QueryAccel(kind, param) != err::ok) *kind = accel::not_accepted;
    accel_input->Release();
    return err::ok;
}

void CASOutput::DeliverCursor(IContainer* cursor) {
    CAutoLock hold(lock_);
    // The lock stays held during the call, so a Disconnect on another thread cannot release the
    // input halfway through a delivery.
    if (input_ != nullptr) input_->ReceiveCursorData(cursor);
}

void CASOutput::DeliverFrame(IContainer* frame) {
    CAutoLock hold(lock_);
    if (input_ != nullptr) input_->ReceiveASData(frame);
}

void CASOutput::QueryLimits(uint32_t limits[2]) {
    CAutoLock hold(lock_);
    if (input_ != nullptr) {
        IInputQuery* query = nullptr;
        if (Succeeded(input_->QueryInterface(IID_IASInputQuery, reinterpret_cast<void**>(&query))) &&
            query != nullptr) {
            // The input fills a local copy, so values written by a query that then fails never
            // reach the caller.
            uint32_t answer[2] = {kNoLimit, kNoLimit};
            const ErrorCode result = query->QueryLimits(answer);
            query->Release();
            if (result == err::ok) {
                limits[0] = answer[0];
                limits[1] = answer[1];
                return;
            }
        }
    }
    limits[0] = kNoLimit;
    limits[1] = kNoLimit;
}

ErrorCode CInputGuardHelper::OnConnect() {
    if (!TryClaimFlag(&connected_)) return err::already_connected;
    OnConnected();
    return err::ok;
}

ErrorCode CInputGuardHelper::OnDisconnect() {
    // The hook runs while the flag is still set, so a new upstream is refused until it has
    // finished.
    OnDisconnected();
    ClearFlag(&connected_);
    return err::ok;
}

bool CInputGuardHelper::IsConnected() const {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(connected_)).load(std::memory_order_acquire) != 0;
}

}  // namespace Orrery
