// The media graph's object model: interface ids, the root interface, the two
// reference-counted base classes (plain and aggregatable), the process-wide
// live-object counter, the framework's result codes and its recursive lock.
//
// Reference counts and the live-object counter are atomic: references may be
// taken and dropped on any thread, and an object is destroyed on the thread
// that drops the last one. QueryInterface takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "compat/kernel/critical_section.h"

namespace Orrery {

// A 16-byte interface or key id in the Windows layout (Data1..Data3 little-endian
// on this platform, then 8 bytes), compared over all 16 bytes.
struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const GUID& o) const { return std::memcmp(this, &o, sizeof(GUID)) == 0; }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;

// The framework's 32-bit result codes: negative is failure.
using ErrorCode = int32_t;
namespace err {
inline constexpr ErrorCode ok = 0;
// Success with nothing to do; "no"; an index past the end.
inline constexpr ErrorCode nothing = 1;
inline constexpr ErrorCode failed = static_cast<ErrorCode>(0x80000001);
inline constexpr ErrorCode out_of_memory = static_cast<ErrorCode>(0x80000002);
inline constexpr ErrorCode invalid_argument = static_cast<ErrorCode>(0x80000003);
inline constexpr ErrorCode not_implemented = static_cast<ErrorCode>(0x80000004);
inline constexpr ErrorCode no_interface = static_cast<ErrorCode>(0x80000005);
inline constexpr ErrorCode null_out = static_cast<ErrorCode>(0x80000006);
inline constexpr ErrorCode not_initialised = static_cast<ErrorCode>(0x80000007);
inline constexpr ErrorCode already_connected = static_cast<ErrorCode>(0x80000101);
inline constexpr ErrorCode item_not_found = static_cast<ErrorCode>(0x80000201);
inline constexpr ErrorCode item_type_mismatch = static_cast<ErrorCode>(0x80000202);
inline constexpr ErrorCode buffer_too_small = static_cast<ErrorCode>(0x80000203);
}  // namespace err

constexpr bool Succeeded(ErrorCode code) { return code >= 0; }
constexpr bool Failed(ErrorCode code) { return code < 0; }

inline constexpr IID IID_IKplUnknown{0x00000000, 0x2510, 0x7819, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// The root interface: every interface of the framework starts with these three.
class IKplUnknown {
public:
    virtual ErrorCode QueryInterface(const IID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    // The new count; 0 when the object was destroyed.
    virtual uint32_t Release() = 0;

protected:
    ~IKplUnknown() = default;
};

// The same three operations on an aggregatable object's own count, never
// forwarded to its owner.
class INonDelegatingKplUnknown {
public:
    virtual ErrorCode NonDelegatingQueryInterface(const IID& iid, void** out) = 0;
    virtual uint32_t NonDelegatingAddRef() = 0;
    virtual uint32_t NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingKplUnknown() = default;
};

class CKplBaseObject {};

// Counts framework objects in existence (nothing acts on the value).
class LiveObjects {
public:
    static void Add() { count_.fetch_add(1, std::memory_order_relaxed); }
    static void Remove() { count_.fetch_sub(1, std::memory_order_relaxed); }
    static int32_t Count() { return count_.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<int32_t> count_{0};
};

// A plain reference-counted object. The count starts at 0: the creator takes
// the first reference. A derived class answers its own interfaces in
// QueryInterface and falls back to this one.
class CKplUnknown : public CKplBaseObject, public IKplUnknown {
public:
    CKplUnknown() { LiveObjects::Add(); }
    CKplUnknown(const CKplUnknown&) = delete;
    CKplUnknown& operator=(const CKplUnknown&) = delete;
    virtual ~CKplUnknown() { LiveObjects::Remove(); }

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    static int32_t GetLiveObjectCount() { return LiveObjects::Count(); }

protected:
    // Runs once when the count reaches 0, before destruction. The count reads
    // 1 meanwhile, so AddRef/Release pairs made here cannot destroy it again.
    virtual void FinalRelease() {}

    // The answer for a matched interface: stores it and takes a reference.
    template <class Interface>
    ErrorCode Answer(Interface* part, void** out) {
        *out = part;
        AddRef();
        return err::ok;
    }

private:
    std::atomic<int32_t> ref_count_{0};
};

// An object that may live inside an owner: its further interfaces forward
// QueryInterface/AddRef/Release to the outer unknown (the owner, or the object
// itself when made without one), so an aggregated object is counted and
// queried through its owner. The owner is not counted by the inner object.
class CKplUnknown2 : public CKplBaseObject, public INonDelegatingKplUnknown {
public:
    explicit CKplUnknown2(IKplUnknown* outer);
    CKplUnknown2(const CKplUnknown2&) = delete;
    CKplUnknown2& operator=(const CKplUnknown2&) = delete;
    virtual ~CKplUnknown2();

    ErrorCode NonDelegatingQueryInterface(const IID& iid, void** out) override;
    uint32_t NonDelegatingAddRef() override;
    uint32_t NonDelegatingRelease() override;

    // What the further interfaces forward to.
    IKplUnknown* Outer() const { return outer_; }

protected:
    virtual void FinalRelease() {}

    template <class Interface>
    ErrorCode Answer(Interface* part, void** out) {
        *out = part;
        part->AddRef();
        return err::ok;
    }

private:
    // Answers the root interface for an object made without an owner: the
    // non-delegating part itself, seen through the root interface.
    class SelfUnknown final : public IKplUnknown {
    public:
        explicit SelfUnknown(CKplUnknown2& self) : self_(self) {}
        ErrorCode QueryInterface(const IID& iid, void** out) override {
            return self_.NonDelegatingQueryInterface(iid, out);
        }
        uint32_t AddRef() override { return self_.NonDelegatingAddRef(); }
        uint32_t Release() override { return self_.NonDelegatingRelease(); }

    private:
        CKplUnknown2& self_;
    };

    std::atomic<int32_t> ref_count_{0};
    SelfUnknown self_unknown_{*this};
    IKplUnknown* outer_;
};

// The framework's lock: recursive on the owning thread. A lock to clang's
// thread-safety analysis: take it with CAutoLock, which the analysis follows.
class VANTOR_CAPABILITY("mutex") CCriticalSection {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    // The spin count is accepted for callers that give one; the lock spins
    // briefly by itself.
    void Init(uint32_t /*spin_count*/) {}
    // (the bodies pass the section's own calls on, unanalysed: the analysis
    // sees this object, not its inner section, as the lock)
    void Enter() VANTOR_ACQUIRE() VANTOR_NO_THREAD_SAFETY_ANALYSIS { section_.enter(); }
    void Leave() VANTOR_RELEASE() VANTOR_NO_THREAD_SAFETY_ANALYSIS { section_.leave(); }

private:
    compat::critical_section section_;
};

// Enters a section for the scope.
class VANTOR_SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CCriticalSection& section) VANTOR_ACQUIRE(section) : section_(&section) { section_->Enter(); }
    ~CAutoLock() VANTOR_RELEASE() { section_->Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCriticalSection* section_;
};

// Changes the flag from 0 to 1; true when this call made the change.
bool TryClaimFlag(int32_t* flag);
void ClearFlag(int32_t* flag);
void ClearByte(uint8_t* flag);

}  // namespace Orrery
