// The screen-share module stand-in (see fake_kqrshare.h).
#include "tests/orrery/orrery/source/asview/fake_kqrshare.h"

#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "as/vantor/asproxy/media/annotation_layer.h"
#include "orrery/orrery/source/asview/kqr_share.h"

using namespace Orrery;

namespace {

// One mutex guards all of this: the objects and the exported hooks read and write it through S().
// `results` holds only scripted slots, keyed by (object, slot), and a slot without an entry
// answers 0. The two sinks are borrowed pointers; nothing here deletes them or counts references
// on them.
struct state {
    std::mutex lock;
    std::vector<fake_kqr_call> calls;
    std::map<std::pair<int32_t, int32_t>, int32_t> results;
    int32_t create_result = 0;
    bool null_viewer = false;
    int32_t live = 0;
    kqr_sharing_sink* sharing_sink = nullptr;
    kqr_remote_control_sink* remote_sink = nullptr;
};

// The static is built on first use, so the object constructors and the hooks can call this in any
// order.
state& S() {
    static state s;
    return s;
}

// Appends the call and then looks up the scripted result, so a call scripted to fail is still
// recorded. It takes the lock itself and std::mutex is not recursive, so callers must have let go
// of the lock before calling.
int32_t Record(int32_t object, int32_t slot, const void* bytes, size_t length) {
    state& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    fake_kqr_call call{object, slot, 0, {}};
    // The stored length is the clamped one: 100 bytes of argument would be kept as the first 96
    // with length 96. The rest of `bytes` stays zero.
    call.length = static_cast<uint32_t>(length < sizeof call.bytes ? length : sizeof call.bytes);
    if (bytes && call.length) std::memcpy(call.bytes, bytes, call.length);
    s.calls.push_back(call);
    auto it = s.results.find({object, slot});
    return it == s.results.end() ? 0 : it->second;
}

// Arguments laid end to end, as the recorded bytes of a call.
struct packer {
    // Values are laid without padding, so a reader of the record must use running offsets and not
    // those of a struct.
    uint8_t bytes[96] = {};
    size_t length = 0;
    template <class T>
    packer& add(const T& value) {
        if constexpr (std::is_pointer_v<T>) {
            return add(reinterpret_cast<uintptr_t>(value));  // a pointer is recorded by its value
        } else {
            // A value that does not fit is left out whole but still counted. The length can then
            // pass 96, and Record clamps it before it copies from this buffer.
            if (length + sizeof(T) <= sizeof bytes) std::memcpy(bytes + length, &value, sizeof(T));
            length += sizeof(T);
            return *this;
        }
    }
};

// Object 1 of the record. Its overrides log slots 0 to 16 and answer what the test scripted for
// the slot, except KqrRelease, which answers 0 and deletes the object.
class controller final : public kqr_remote_control {
public:
    controller() {
        std::lock_guard<std::mutex> hold(S().lock);
        ++S().live;
    }
    // No reference count is kept: the answer is the scripted value, and a single KqrRelease
    // deletes the object however many of these calls came before.
    uint32_t KqrAddRef() override { return static_cast<uint32_t>(Record(1, 0, nullptr, 0)); }
    uint32_t KqrRelease() override {
        Record(1, 1, nullptr, 0);
        {
            // Record has already given the lock back here. The inner scope ends before `delete
            // this`, so the object is not destroyed under the lock.
            std::lock_guard<std::mutex> hold(S().lock);
            --S().live;
        }
        delete this;
        return 0;
    }
    int32_t QueryKqrInterface(uint32_t id, void**) override { return Record(1, 2, &id, sizeof id); }
    int32_t Start(compat::win::hwnd window, kqr_remote_control_sink* sink, int32_t option) override {
        {
            // The sink is kept before the call is recorded, whatever result is scripted, and the
            // scope closes first because Record locks the same mutex.
            std::lock_guard<std::mutex> hold(S().lock);
            S().remote_sink = sink;
        }
        packer p;
        p.add(window).add(sink).add(option);
        return Record(1, 3, p.bytes, p.length);
    }
    int32_t Stop() override { return Record(1, 4, nullptr, 0); }
    int32_t Activate() override { return Record(1, 5, nullptr, 0); }
    int32_t Deactivate() override { return Record(1, 6, nullptr, 0); }
    int32_t Reserved7() override { return Record(1, 7, nullptr, 0); }
    int32_t SetMapping(const OrreryRect* screen, const OrreryRect* window) override {
        packer p;
        // The rectangles are recorded by content, not by address, so both pointers must be valid.
        p.add(*screen).add(*window);
        return Record(1, 8, p.bytes, p.length);
    }
    int32_t MouseMessage(const compat::win::msg* message) override {
        // The whole message structure is recorded. With a null message Record copies nothing,
        // leaving zero bytes under the usual length.
        return Record(1, 9, message, sizeof *message);
    }
    int32_t KeyboardMessage(const compat::win::msg* message) override {
        return Record(1, 10, message, sizeof *message);
    }
    int32_t Reserved11() override { return Record(1, 11, nullptr, 0); }
    int32_t SetOptionA(bool on) override { return Record(1, 12, &on, 1); }
    int32_t SetOptionB(bool on) override { return Record(1, 13, &on, 1); }
    int32_t Reserved14() override { return Record(1, 14, nullptr, 0); }
    int32_t Command(int32_t code, uint64_t a, uint32_t b) override {
        packer p;
        // 4 + 8 + 4 = 16 bytes: `code` at offset 0, `a` at 4 and `b` at 12.
        p.add(code).add(a).add(b);
        return Record(1, 15, p.bytes, p.length);
    }
    int32_t SetValue(int32_t which, uint64_t value) override {
        packer p;
        p.add(which).add(value);
        return Record(1, 16, p.bytes, p.length);
    }

private:
    // Private, so the object cannot live on the stack or be deleted from outside through this
    // class; KqrRelease is the way out.
    ~controller() = default;
};

// The annotation engine: records its start, stop, release, layout and first
// pass-through calls (numbered by their place in its table: 0 to 4, 10, 15).
class engine final : public kqr_annotation_engine {
public:
    // Engines are counted as live too, beside viewers and controllers, until Release.
    engine() {
        std::lock_guard<std::mutex> hold(S().lock);
        ++S().live;
    }
    int32_t Start() override { return Record(2, 0, nullptr, 0); }
    int32_t Stop() override { return Record(2, 1, nullptr, 0); }
    void Release() override {
        Record(2, 2, nullptr, 0);
        {
            std::lock_guard<std::mutex> hold(S().lock);
            --S().live;
        }
        delete this;
    }
    int32_t StartAnnotation(const kqr_annotation_start_record*, int32_t) override { return Record(2, 3, nullptr, 0); }
    int32_t StopAnnotation() override { return Record(2, 4, nullptr, 0); }
    // The overrides that do not call Record answer 0 whatever a test scripts for them, leave no
    // trace in the call list and do not write their out parameters.
    int32_t SetTool(int32_t, int32_t) override { return 0; }
    int32_t GetTool(int32_t*) override { return 0; }
    int32_t GetToolKind(int32_t, int32_t*) override { return 0; }
    int32_t SetColor(int32_t, uint8_t, uint8_t, uint8_t, uint8_t) override { return 0; }
    int32_t GetColor(int32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*) override { return 0; }
    int32_t SetLayout(void* window, const int32_t rect[4], double scale, int64_t offset) override {
        packer p;
        // With 8-byte pointers this is 40 bytes: the window at 0, the four rectangle values at 8,
        // 12, 16 and 20, the scale at 24 and the offset at 32.
        p.add(window).add(rect[0]).add(rect[1]).add(rect[2]).add(rect[3]).add(scale).add(offset);
        return Record(2, 10, p.bytes, p.length);
    }
    int32_t SetColors(const AnnotationColor*) override { return 0; }
    int32_t GetColorEx(AnnotationColor*) override { return 0; }
    int32_t SetToolStyle(int32_t, const int32_t*, const kqr_tool_style*) override { return 0; }
    int32_t GetToolStyle(int32_t, int32_t*, kqr_tool_style*) override { return 0; }
    int32_t PassThrough1(int64_t value) override { return Record(2, 15, &value, sizeof value); }
    int32_t PassThrough2(int64_t, int32_t) override { return 0; }
    int32_t PassThrough3() override { return 0; }
    int32_t PassThrough4() override { return 0; }
    int32_t PassThrough5() override { return 0; }
    int32_t PassThrough6(int32_t) override { return 0; }
    int32_t PassThrough7(int32_t) override { return 0; }
    int32_t PassThrough8(int32_t) override { return 0; }
    int32_t PassThrough9(int64_t) override { return 0; }
    int32_t PassThrough10(int64_t) override { return 0; }
    int32_t PassThrough11(int64_t, int64_t, int64_t) override { return 0; }
    int32_t PassThrough12(int32_t) override { return 0; }
    int32_t PassThrough13() override { return 0; }
    int32_t PassThrough14(int32_t) override { return 0; }
    int32_t PassThrough15(int64_t) override { return 0; }

private:
    ~engine() = default;
};

// Object 0 of the record, and the factory of the other two: engines and controllers are made by
// its slots 7 and 8.
class viewer final : public kqr_viewer {
public:
    viewer() {
        std::lock_guard<std::mutex> hold(S().lock);
        ++S().live;
    }
    uint32_t KqrAddRef() override { return static_cast<uint32_t>(Record(0, 0, nullptr, 0)); }
    uint32_t KqrRelease() override {
        Record(0, 1, nullptr, 0);
        {
            std::lock_guard<std::mutex> hold(S().lock);
            --S().live;
            // With the sink forgotten, a sharing event fired after the release answers -1 and does
            // not reach the old sink.
            S().sharing_sink = nullptr;
        }
        delete this;
        return 0;
    }
    int32_t QueryKqrInterface(uint32_t id, void**) override { return Record(0, 2, &id, sizeof id); }
    int32_t Setup(const kqr_viewer_setup* record) override {
        {
            std::lock_guard<std::mutex> hold(S().lock);
            // The record is read here, so it must not be null. A later Setup replaces the sink,
            // even one scripted to fail.
            S().sharing_sink = record->sink;
        }
        return Record(0, 3, record, sizeof *record);
    }
    int32_t Stop() override { return Record(0, 4, nullptr, 0); }
    int32_t Setup2(const kqr_viewer_setup2* record) override { return Record(0, 5, record, sizeof *record); }
    int32_t Deactivate() override { return Record(0, 6, nullptr, 0); }
    int32_t CreateAnnotationEngine(const uint8_t params[32], kqr_annotation_engine** engine) override {
        // The scripted result decides the out value: 0 gives a new engine, anything else null.
        // `class engine` is spelled out below because the parameter of the same name hides the
        // type.
        const int32_t r = Record(0, 7, params, 32);
        *engine = r == 0 ? new class engine() : nullptr;
        return r;
    }
    int32_t CreateRemoteControl(kqr_remote_control** out) override {
        // As for the engine, a non-zero script for this slot yields no controller. The call is
        // recorded before the controller exists.
        const int32_t r = Record(0, 8, nullptr, 0);
        *out = r == 0 ? new controller() : nullptr;
        return r;
    }

private:
    ~viewer() = default;
};

}  // namespace

extern "C" {

// Capturing is not simulated: every call fails with 1, and the out pointer, when given, is
// cleared.
__attribute__((visibility("default"))) int kqr_create_capturer(void** out) {
    if (out) *out = nullptr;
    return 1;
}

// The script is copied out under the lock, which must be free again before `new viewer()`, since
// that constructor locks it too. The result and the null flag are independent, so a test can pair
// a failure code with a real viewer or 0 with none.
__attribute__((visibility("default"))) int32_t kqr_create_viewer(kqr_viewer** out) {
    int32_t result;
    bool null_viewer;
    {
        std::lock_guard<std::mutex> hold(S().lock);
        result = S().create_result;
        null_viewer = S().null_viewer;
    }
    *out = null_viewer ? nullptr : new viewer();
    return result;
}

// Clears the recorded calls and the scripts only. The live count and the sinks stay, because
// objects made earlier may still exist and will lower the count when released.
__attribute__((visibility("default"))) void fake_kqr_reset() {
    state& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    s.calls.clear();
    s.results.clear();
    s.create_result = 0;
    s.null_viewer = false;
}

// Scripting the same slot again replaces its result, which then holds for each later call until a
// reset.
__attribute__((visibility("default"))) void fake_kqr_script(int32_t object, int32_t slot, int32_t result) {
    std::lock_guard<std::mutex> hold(S().lock);
    S().results[{object, slot}] = result;
}

__attribute__((visibility("default"))) void fake_kqr_script_create(int32_t result, int32_t null_viewer) {
    std::lock_guard<std::mutex> hold(S().lock);
    S().create_result = result;
    S().null_viewer = null_viewer != 0;
}

__attribute__((visibility("default"))) uint32_t fake_kqr_call_count() {
    std::lock_guard<std::mutex> hold(S().lock);
    return static_cast<uint32_t>(S().calls.size());
}

// Answers 1 and a copy of the call, so the caller holds nothing that a growing list could move. An
// index at or past the count answers 0 and leaves `out` untouched.
__attribute__((visibility("default"))) int32_t fake_kqr_call_at(uint32_t index, fake_kqr_call* out) {
    std::lock_guard<std::mutex> hold(S().lock);
    if (index >= S().calls.size()) return 0;
    *out = S().calls[index];
    return 1;
}

// A reset does not zero this, so objects left over from an earlier test still show.
__attribute__((visibility("default"))) int32_t fake_kqr_live_objects() {
    std::lock_guard<std::mutex> hold(S().lock);
    return S().live;
}

// Answers -1 without a sink, -2 when the sink does not give the interface asked for, and otherwise
// what the event handler returned.
__attribute__((visibility("default"))) int32_t fake_kqr_fire_sharing_event(uint32_t id, intptr_t a, intptr_t b,
                                                                            intptr_t c) {
    kqr_sharing_sink* sink;
    {
        // The lock covers only the copy of the pointer. The handler may call back into the viewer
        // or controller, whose methods lock the same mutex, and would deadlock if it were still
        // held.
        std::lock_guard<std::mutex> hold(S().lock);
        sink = S().sharing_sink;
    }
    if (!sink) return -1;
    void* answered = nullptr;
    if (sink->QueryKqrInterface(id, &answered) != 0 || !answered) return -2;
    // A cast from void* adjusts nothing, so the sink must have stored exactly a kqr_sharing_sink
    // pointer.
    return static_cast<kqr_sharing_sink*>(answered)->OnSharingEvent(a, b, c);
}

// The sink is called directly, without an interface query, and again outside the lock. -1 means
// that no sink is set.
__attribute__((visibility("default"))) int32_t fake_kqr_fire_remote_event(intptr_t a, intptr_t b, intptr_t c) {
    kqr_remote_control_sink* sink;
    {
        std::lock_guard<std::mutex> hold(S().lock);
        sink = S().remote_sink;
    }
    if (!sink) return -1;
    return sink->OnRemoteControlEvent(a, b, c);
}

}  // extern "C"
