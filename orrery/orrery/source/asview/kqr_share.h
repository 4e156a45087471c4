// The screen-share module `kqrshare` as the application-sharing view sees it:
// the share viewer and its remote controller (objects of the module), the
// callback interfaces the view answers, and the set-up records it hands over.
// The module is a shared library loaded beside the program ("kqrshare.dll",
// i.e. libkqrshare.so) through the runtime's binding; its creator is
// `int32 kqr_create_viewer(kqr_viewer** out)`, 0 on success.
//
// Every table is a plain virtual table in the order given (no destructors in
// the tables); the module and this program are built for the same platform.
// A result of 0 means success. Callbacks arrive on the module's threads.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

// The ids the module asks the view's callbacks for (slot 2).
inline constexpr uint32_t kKqrIdSharingSink = 0x10000;
inline constexpr uint32_t kKqrIdSharingSink2 = 0x10000003;
inline constexpr uint32_t kKqrIdAnnotationSink = 0x10001001;
inline constexpr uint32_t kKqrIdRemoteControlSink = 0x10002002;
inline constexpr int32_t kKqrNoInterface = static_cast<int32_t>(0xFFFFFFFF);

// Slots 0 to 2 of every module object and callback.
class kqr_iunknown {
public:
    virtual uint32_t KqrAddRef() = 0;   // slot 0
    virtual uint32_t KqrRelease() = 0;  // slot 1
    virtual int32_t QueryKqrInterface(uint32_t id, void** out) = 0;  // slot 2

protected:
    ~kqr_iunknown() = default;
};

class kqr_sharing_sink : public kqr_iunknown {
public:
    virtual int32_t OnSharingState() = 0;                                          // slot 3
    virtual int32_t OnSharingEvent(intptr_t a, intptr_t b, intptr_t c) = 0;        // slot 4

protected:
    ~kqr_sharing_sink() = default;
};

class kqr_remote_control_sink : public kqr_iunknown {
public:
    virtual int32_t OnRemoteControlEvent(intptr_t a, intptr_t b, intptr_t c) = 0;  // slot 3
    virtual int32_t OnRemoteControlState() = 0;                                    // slot 4

protected:
    ~kqr_remote_control_sink() = default;
};

// The first set-up record of the viewer: 32 bytes, packed, little-endian.
#pragma pack(push, 1)
struct kqr_viewer_setup {
    uint32_t size = 32;
    kqr_sharing_sink* sink = nullptr;  // 8 bytes
    uint64_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint64_t value = 444;
};
#pragma pack(pop)
static_assert(sizeof(kqr_viewer_setup) == 32, "the viewer's set-up record is 32 bytes");

// The second set-up record: two int32.
struct kqr_viewer_setup2 {
    int32_t first = 8;
    int32_t second = 1234;
};

class kqr_annotation_engine;

class kqr_remote_control : public kqr_iunknown {
public:
    virtual int32_t Start(compat::win::hwnd window, kqr_remote_control_sink* sink, int32_t option) = 0;  // 3
    virtual int32_t Stop() = 0;                                                                    // 4
    virtual int32_t Activate() = 0;                                                                // 5
    virtual int32_t Deactivate() = 0;                                                              // 6
    virtual int32_t Reserved7() = 0;                                                               // 7
    virtual int32_t SetMapping(const OrreryRect* screen, const OrreryRect* window) = 0;            // 8
    virtual int32_t MouseMessage(const compat::win::msg* message) = 0;                             // 9
    virtual int32_t KeyboardMessage(const compat::win::msg* message) = 0;                          // 10
    virtual int32_t Reserved11() = 0;                                                              // 11
    virtual int32_t SetOptionA(bool on) = 0;                                                       // 12
    virtual int32_t SetOptionB(bool on) = 0;                                                       // 13
    virtual int32_t Reserved14() = 0;                                                              // 14
    virtual int32_t Command(int32_t code, uint64_t a, uint32_t b) = 0;                             // 15
    virtual int32_t SetValue(int32_t which, uint64_t value) = 0;                                   // 16

protected:
    ~kqr_remote_control() = default;
};

class kqr_viewer : public kqr_iunknown {
public:
    virtual int32_t Setup(const kqr_viewer_setup* record) = 0;     // slot 3
    virtual int32_t Stop() = 0;                                    // slot 4
    virtual int32_t Setup2(const kqr_viewer_setup2* record) = 0;   // slot 5
    virtual int32_t Deactivate() = 0;                              // slot 6
    // The annotation engine of the view's annotation layer (a zeroed 32-byte
    // parameter block; the engine comes with one reference).
    virtual int32_t CreateAnnotationEngine(const uint8_t params[32], kqr_annotation_engine** engine) = 0;  // 7
    virtual int32_t CreateRemoteControl(kqr_remote_control** out) = 0;  // slot 8

protected:
    ~kqr_viewer() = default;
};

// The module's viewer creator (entry "kqr_create_viewer").
using KqrCreateViewerFn = int32_t (*)(kqr_viewer** out);
// Index of that entry in the runtime's screen-share binding.
inline constexpr size_t kKqrCreateViewerEntry = 1;

}  // namespace Orrery
