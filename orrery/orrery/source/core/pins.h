// Pins: the typed interfaces that join graph elements (video, AS and audio),
// and the helpers that elements embed for their output and input-guard sides.
//
// An output holds at most one downstream input; a fan-out (tee) holds any
// number. An input may carry a guard that lets one upstream at a time in.
// Outputs are used from several threads (frames are delivered on producers'
// workers while the application thread wires): the output helper holds its
// recursive lock across every operation, calls into the input included.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

inline constexpr IID IID_IVideoOutput{0xB207B970, 0xC89F, 0x4C0B, {0x8D, 0xE8, 0xCA, 0xCB, 0x8E, 0x94, 0x5D, 0xC1}};
inline constexpr IID IID_IVideoInput{0x54292D69, 0x97E6, 0x4AC5, {0xBF, 0x91, 0xB1, 0x62, 0xFB, 0x4C, 0x9E, 0x97}};
inline constexpr IID IID_IVideoInputGuard{0xBD6AE2D3, 0x74E1, 0x4D90, {0xB0, 0x86, 0x2E, 0xD5, 0x05, 0xCC, 0x02, 0x91}};
inline constexpr IID IID_IVideoTeeOutput{0xD7F60433, 0x02E8, 0x4D5A, {0x90, 0x3C, 0x08, 0x8E, 0xCB, 0xDB, 0xB5, 0xCB}};
inline constexpr IID IID_IVideoInputQuery{0xFB66D7F8, 0x32CA, 0x4160, {0xBB, 0x2C, 0x08, 0xB9, 0x7C, 0x33, 0x3E, 0x10}};
inline constexpr IID IID_IVideoAccelInput{0x7340EC9B, 0xFAF2, 0x4567, {0xA3, 0x51, 0xE2, 0x71, 0xD2, 0xA8, 0xF4, 0x45}};
inline constexpr IID IID_IASOutput{0xA41BF2F6, 0xA15C, 0x422F, {0xA6, 0xAB, 0x13, 0x81, 0x34, 0x68, 0x7F, 0x39}};
inline constexpr IID IID_IASInput{0x631DDB2A, 0xB176, 0x4832, {0x9D, 0x03, 0xA3, 0xE3, 0x63, 0x1A, 0x9F, 0xDC}};
inline constexpr IID IID_IASInputGuard{0x60CF722A, 0x0AC9, 0x4317, {0x84, 0x83, 0x17, 0xB2, 0x8C, 0xEB, 0xD8, 0x30}};
inline constexpr IID IID_IASTeeOutput{0xBC756975, 0xCBA5, 0x42DA, {0x8F, 0xA1, 0x5A, 0xCF, 0xBE, 0x21, 0xFC, 0x69}};
inline constexpr IID IID_IASInputQuery{0x8932ED59, 0xAC2D, 0x4E16, {0x96, 0x86, 0x75, 0xD6, 0xB6, 0xAE, 0x29, 0xBF}};
inline constexpr IID IID_IAudioOutput{0xB824E249, 0x683B, 0x4F1B, {0xA8, 0xB0, 0x34, 0xBC, 0xF8, 0x0B, 0x28, 0x64}};
inline constexpr IID IID_IAudioInput{0x8CFAD200, 0x4095, 0x4148, {0x8B, 0xEB, 0xDA, 0x57, 0x67, 0x2B, 0xCC, 0x7B}};
inline constexpr IID IID_IAudioInputGuard{0x46606E67, 0x0D87, 0x4C24, {0x9F, 0xA8, 0xE7, 0x63, 0x24, 0xB3, 0x4A, 0xBE}};
inline constexpr IID IID_IAudioTeeOutput{0x101D118D, 0x2838, 0x4948, {0x93, 0xD8, 0xAA, 0x3A, 0x8F, 0x70, 0xA6, 0xB0}};

// Limits of a consumer: [0] compared with a frame's width, [1] with its height.
inline constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// Whether a consumer takes accelerated frames (QueryAccel's kind).
namespace accel {
inline constexpr int32_t not_accepted = 0;
inline constexpr int32_t accepted = 1;
}  // namespace accel

class IVideoInput : public IKplUnknown {
public:
    virtual ErrorCode Receive(IContainer* frame) = 0;

protected:
    ~IVideoInput() = default;
};

class IASInput : public IKplUnknown {
public:
    virtual ErrorCode ReceiveCursorData(IContainer* cursor) = 0;
    virtual ErrorCode ReceiveASData(IContainer* frame) = 0;

protected:
    ~IASInput() = default;
};

class IAudioInput : public IKplUnknown {
public:
    virtual ErrorCode Receive(IContainer* frame) = 0;

protected:
    ~IAudioInput() = default;
};

// The output side of a kind: one input at a time.
template <class Input>
class IOutputOf : public IKplUnknown {
public:
    virtual ErrorCode Connect(Input* input) = 0;
    virtual ErrorCode Disconnect() = 0;
    virtual ErrorCode GetConnectedInput(Input** out) = 0;

protected:
    ~IOutputOf() = default;
};
using IVideoOutput = IOutputOf<IVideoInput>;
using IASOutput = IOutputOf<IASInput>;
using IAudioOutput = IOutputOf<IAudioInput>;

// The fan-out side of a kind: any number of inputs, in the order added.
template <class Input>
class ITeeOutputOf : public IKplUnknown {
public:
    virtual ErrorCode AddTarget(Input* input) = 0;
    virtual ErrorCode RemoveTarget(Input* input) = 0;
    virtual ErrorCode GetTarget(uint32_t index, Input** out) = 0;
    virtual ErrorCode HasTarget(Input* input) = 0;

protected:
    ~ITeeOutputOf() = default;
};
using IVideoTeeOutput = ITeeOutputOf<IVideoInput>;
using IASTeeOutput = ITeeOutputOf<IASInput>;
using IAudioTeeOutput = ITeeOutputOf<IAudioInput>;

// An input's guard: asked before an output takes the input, told when it lets go.
class IInputGuard : public IKplUnknown {
public:
    virtual ErrorCode OnConnect() = 0;
    virtual ErrorCode OnDisconnect() = 0;

protected:
    ~IInputGuard() = default;
};
using IVideoInputGuard = IInputGuard;
using IASInputGuard = IInputGuard;
using IAudioInputGuard = IInputGuard;

class IInputQuery : public IKplUnknown {
public:
    virtual ErrorCode QueryLimits(uint32_t limits[2]) = 0;

protected:
    ~IInputQuery() = default;
};
using IVideoInputQuery = IInputQuery;
using IASInputQuery = IInputQuery;

class IVideoAccelInput : public IKplUnknown {
public:
    virtual ErrorCode QueryAccel(int32_t* kind, uint64_t* param) = 0;

protected:
    ~IVideoAccelInput() = default;
};

// The interface ids of a media kind's pins.
struct VideoPins {
    using Input = IVideoInput;
    static constexpr const IID& output = IID_IVideoOutput;
    static constexpr const IID& tee = IID_IVideoTeeOutput;
    static constexpr const IID& input = IID_IVideoInput;
    static constexpr const IID& guard = IID_IVideoInputGuard;
    static constexpr const IID& query = IID_IVideoInputQuery;
};
struct ASPins {
    using Input = IASInput;
    static constexpr const IID& output = IID_IASOutput;
    static constexpr const IID& tee = IID_IASTeeOutput;
    static constexpr const IID& input = IID_IASInput;
    static constexpr const IID& guard = IID_IASInputGuard;
    static constexpr const IID& query = IID_IASInputQuery;
};
struct AudioPins {
    using Input = IAudioInput;
    static constexpr const IID& output = IID_IAudioOutput;
    static constexpr const IID& tee = IID_IAudioTeeOutput;
    static constexpr const IID& input = IID_IAudioInput;
    static constexpr const IID& guard = IID_IAudioInputGuard;
};

// The output side an element embeds and forwards its output interface to.
// Owned by the element; callable from any thread.
template <class Kind>
class COutputHelper {
public:
    using Input = typename Kind::Input;

    COutputHelper() { lock_.Init(0); }
    virtual ~COutputHelper() { Disconnect(); }
    COutputHelper(const COutputHelper&) = delete;
    COutputHelper& operator=(const COutputHelper&) = delete;

    // 0 connected; 1 this input already; 0x80000101 another input; the guard's refusal.
    ErrorCode Connect(Input* input);
    // Always succeeds.
    ErrorCode Disconnect();
    // The input with a reference, or null.
    ErrorCode GetConnectedInput(Input** out);

protected:
    CCriticalSection lock_;
    Input* input_ = nullptr;
};

// Asks the input's guard (if any); the guard's non-zero answer refuses.
ErrorCode AskGuardConnect(IKplUnknown* input, const IID& guard_iid);
void TellGuardDisconnect(IKplUnknown* input, const IID& guard_iid);

template <class Kind>
ErrorCode COutputHelper<Kind>::Connect(Input* input) {
    if (input == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (input == input_) return err::nothing;
    if (input_ != nullptr) return err::already_connected;
    const ErrorCode guard = AskGuardConnect(input, Kind::guard);
    if (guard != err::ok) return guard;
    input_ = input;
    input_->AddRef();
    return err::ok;
}

template <class Kind>
ErrorCode COutputHelper<Kind>::Disconnect() {
    CAutoLock hold(lock_);
    if (input_ != nullptr) {
        Input* input = input_;
        input_ = nullptr;
        TellGuardDisconnect(input, Kind::guard);
        input->Release();
    }
    return err::ok;
}

template <class Kind>
ErrorCode COutputHelper<Kind>::GetConnectedInput(Input** out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    *out = input_;
    if (input_ != nullptr) input_->AddRef();
    return err::ok;
}

class CVideoOutput : public COutputHelper<VideoPins> {
public:
    // Whether the downstream takes accelerated frames: kind 1 with nothing
    // connected, 0 when the input cannot tell or its answer fails.
    ErrorCode QueryAccel(int32_t* kind, uint64_t* param);
};

class CASOutput : public COutputHelper<ASPins> {
public:
    // Nothing connected: the container is dropped.
    void DeliverCursor(IContainer* cursor);
    void DeliverFrame(IContainer* frame);
    // The input's limits, or no limit when it cannot tell.
    void QueryLimits(uint32_t limits[2]);
};

using CAudioOutput = COutputHelper<AudioPins>;

// The input-guard side an element embeds: lets one upstream in at a time.
// The flag changes atomically, without a lock.
class CInputGuardHelper {
public:
    CInputGuardHelper() = default;
    virtual ~CInputGuardHelper() = default;
    CInputGuardHelper(const CInputGuardHelper&) = delete;
    CInputGuardHelper& operator=(const CInputGuardHelper&) = delete;

    // 0x80000101 when already taken.
    ErrorCode OnConnect();
    ErrorCode OnDisconnect();
    bool IsConnected() const;

protected:
    virtual void OnConnected() {}
    virtual void OnDisconnected() {}

private:
    int32_t connected_ = 0;
};
using CVideoInputGuard = CInputGuardHelper;
using CASInputGuard = CInputGuardHelper;
using CAudioInputGuard = CInputGuardHelper;

}  // namespace Orrery
