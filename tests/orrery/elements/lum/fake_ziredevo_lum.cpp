// A media-AI module of our own for the element tests: sub-hosts that make
// processors and NDI senders, each call recorded with its blocks
// (fake_lum_control.h), every answer scripted. Built as "libziredevo.so"
// beside the test programs that use it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "orrery/orrery/source/core/lum_processor_module.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "tests/orrery/elements/lum/fake_lum_control.h"

namespace {

using namespace Orrery;

// Stands in for the module behind its exported entry points, with this one control object shared
// by every fake object and the tests. A call is copied into a FakeLumCall, paired with its
// scripted answer and appended to the list under the control's lock, after which waiting tests are
// woken. Sub-hosts hand out processors or senders, and the control counts those alive. An
// unscripted call answers 0. The lock is not recursive, so Record must not be called while holding
// it.
FakeLumControl g_control;

// Takes the bytes at call time, since the caller may reuse or free its block afterwards. A null
// pointer and a zero size both give an empty vector, so callers that care about the difference
// also set null_data.
std::vector<uint8_t> Copy(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return data != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
}

// Under the lock: the scripted answer of a call.
int32_t AnswerLocked(const std::string& name, uint32_t id) {
    // The key with the id is tried first, so a script for one parameter beats the script for the
    // whole call name. For names that Key leaves without an id the two keys are the same.
    for (const std::string& key : {FakeLumControl::Key(name, id), name}) {
        auto found = g_control.answers.find(key);
        if (found == g_control.answers.end() || found->second.empty()) continue;
        const int32_t code = found->second.front();
        // The last answer is kept: with {2, 0} scripted, the first call gets 2 and the later ones
        // get 0.
        if (found->second.size() > 1) found->second.pop_front();
        return code;
    }
    return 0;
}

// Choosing the answer and appending the call happen under one lock, so with several threads the
// order of the list is also the order in which answers were used up. The wake-up comes after the
// lock is released, so a woken waiter can take it at once.
int32_t Record(FakeLumCall call) {
    int32_t code = 0;
    {
        std::lock_guard<std::mutex> hold(g_control.lock);
        code = AnswerLocked(call.name, call.id);
        g_control.calls.push_back(std::move(call));
    }
    g_control.changed.notify_all();
    return code;
}

// The object's address serves as its identity in the record, and null becomes 0. An address can
// come back after a delete, so it tells apart only objects that are alive together.
FakeLumCall Call(const char* name, const void* object, uint32_t id) {
    FakeLumCall call;
    call.name = name;
    call.object = reinterpret_cast<uintptr_t>(object);
    call.id = id;
    return call;
}

// Writes just the visible width of each row and leaves any padding as it was. The row offset is
// widened before multiplying so that it cannot overflow 32 bits.
void FillPlane(uint8_t* plane, int32_t stride, int32_t width, int32_t height, uint8_t value) {
    if (plane == nullptr) return;
    for (int32_t r = 0; r < height; ++r) std::memset(plane + static_cast<ptrdiff_t>(r) * stride, value, width);
}

class Processor final : public ILumProcessor {
public:
    int32_t SetParam(uint32_t id, const void* data, uint32_t size) override {
        FakeLumCall call = Call("SetParam", this, id);
        call.bytes = Copy(data, size);
        call.null_data = data == nullptr;
        return Record(std::move(call));
    }
    // Does not go through Record, because the scripted bytes have to be taken under the same lock
    // as the answer. The recorded block is copied first and so shows what the caller passed in,
    // not what was written back.
    int32_t GetParam(uint32_t id, void* data, uint32_t size) override {
        FakeLumCall call = Call("GetParam", this, id);
        call.bytes = Copy(data, size);
        // Declared before the lock guard and therefore destroyed after it, so the wake-up happens
        // with the lock already released on every return path.
        struct Notify {
            ~Notify() { g_control.changed.notify_all(); }
        } notify;
        std::lock_guard<std::mutex> hold(g_control.lock);
        const int32_t code = AnswerLocked("GetParam", id);
        g_control.calls.push_back(std::move(call));
        // A failing answer is recorded but leaves the caller's block untouched and uses up no
        // scripted read.
        if (!LumSucceeded(code)) return code;
        auto found = g_control.reads.find(id);
        if (found != g_control.reads.end() && !found->second.empty()) {
            const std::vector<uint8_t>& bytes = found->second.front();
            // Copies no more than the smaller of the two sizes; if the script is shorter than the
            // block, the rest of the block keeps the caller's bytes.
            std::memcpy(data, bytes.data(), std::min<size_t>(size, bytes.size()));
            if (found->second.size() > 1) found->second.pop_front();
        }
        // Runs after any scripted read has been written, so the planes and sizes come from the
        // block as it stands then. Chroma sizes round up: a 5 x 3 picture has 3 x 2 chroma planes.
        if (id == lumparam::output_picture && g_control.fill_output && size == sizeof(LumImageBlock)) {
            const auto* block = static_cast<const LumImageBlock*>(data);
            const int32_t w = block->width, h = block->height;
            FillPlane(const_cast<uint8_t*>(block->plane[0]), block->stride[0], w, h, g_control.output_y);
            FillPlane(const_cast<uint8_t*>(block->plane[1]), block->stride[1], (w + 1) / 2, (h + 1) / 2,
                      g_control.output_u);
            FillPlane(const_cast<uint8_t*>(block->plane[2]), block->stride[2], (w + 1) / 2, (h + 1) / 2,
                      g_control.output_v);
        }
        return code;
    }
    int32_t Init(const LumProcessorConfig* config) override {
        FakeLumCall call = Call("Init", this, 0);
        call.bytes = Copy(config, config != nullptr ? sizeof(*config) : 0);
        call.null_data = config == nullptr;
        return Record(std::move(call));
    }
    int32_t Uninit() override { return Record(Call("Uninit", this, 0)); }
    // Input i ends up as two entries, the item itself at 2 * i and the data it points to at 2 * i
    // + 1. Tests index the list on that basis.
    int32_t SetInputs(const LumInputItem* items, int32_t count) override {
        FakeLumCall call = Call("SetInputs", this, static_cast<uint32_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            call.items.push_back(Copy(&items[i], sizeof(items[i])));
            call.items.push_back(Copy(items[i].data, static_cast<size_t>(items[i].size)));
        }
        return Record(std::move(call));
    }
    int32_t Process(int32_t flag) override {
        {
            // The wait ends before Record takes the lock again. A held Process is therefore not in
            // the call list yet, and WaitCalls sees it only once it has been let go.
            std::unique_lock<std::mutex> hold(g_control.lock);
            g_control.changed.wait(hold, [] { return !g_control.hold_process; });
        }
        return Record(Call("Process", this, static_cast<uint32_t>(flag)));
    }
};

class Sender final : public ILumSender {
public:
    int32_t Init() override { return Record(Call("Sender.Init", this, 0)); }
    // The handle is written whatever answer is scripted, and next_handle is not advanced, so
    // repeated opens give the same handle unless a test changes it.
    int32_t Open(int32_t* handle, int32_t a, int32_t b) override {
        FakeLumCall call = Call("Open", this, 0);
        const int32_t pair[2] = {a, b};
        call.bytes = Copy(pair, sizeof(pair));
        {
            std::lock_guard<std::mutex> hold(g_control.lock);
            *handle = g_control.next_handle;
        }
        return Record(std::move(call));
    }
    int32_t Close(int32_t handle) override { return Record(Call("Close", this, static_cast<uint32_t>(handle))); }
    // The block must not be null, as its fields are read directly. The pixels are copied during
    // the call because the sender does not own the planes.
    int32_t Send(int32_t handle, const LumImageBlock* block) override {
        FakeLumCall call = Call("Send", this, static_cast<uint32_t>(handle));
        call.bytes = Copy(block, sizeof(*block));
        // The pictures a block names, plane by plane, as the module would read them.
        if (block->kind == lumimg::picture && block->format == lumimg::i420) {
            // Each plane becomes one item with its rows packed together and the stride dropped: a
            // 640 x 360 region inside a 1280-wide picture gives 230400 bytes of Y.
            for (int p = 0; p < 3; ++p) {
                const int32_t w = p == 0 ? block->width : (block->width + 1) / 2;
                const int32_t h = p == 0 ? block->height : (block->height + 1) / 2;
                std::vector<uint8_t> plane;
                for (int32_t r = 0; r < h; ++r) {
                    const uint8_t* row = block->plane[p] + static_cast<ptrdiff_t>(r) * block->stride[p];
                    plane.insert(plane.end(), row, row + w);
                }
                call.items.push_back(std::move(plane));
            }
        }
        return Record(std::move(call));
    }
    int32_t Uninit() override { return Record(Call("Sender.Uninit", this, 0)); }
};

// The kind given at creation decides what a sub-host can make: 1 makes processors, 4 makes
// senders, and other requests get kNotAnswered.
class SubHost final : public ILumSubHost {
public:
    explicit SubHost(uint32_t kind) : kind_(kind) {}
    int32_t SetUp(uint32_t mode, uint32_t) override { return Record(Call("SubHost.SetUp", this, mode)); }
    void TearDown() override { Record(Call("SubHost.TearDown", this, 0)); }
    int32_t CreatePlayer(ILumPlayer**) override { return kNotAnswered; }
    int32_t DestroyPlayer(ILumPlayer**) override { return kNotAnswered; }
    int32_t CreateProcessor(uint32_t kind, ILumProcessor** out) override {
        // Recorded before the kind is checked, so a refused request shows in the list too. The
        // kind argument is the processor's and is only recorded; the check uses the sub-host's own
        // kind_.
        const int32_t code = Record(Call("CreateProcessor", this, kind));
        if (kind_ != 1) return kNotAnswered;
        *out = new Processor();
        std::lock_guard<std::mutex> hold(g_control.lock);
        ++g_control.processors;
        return code;
    }
    int32_t DestroyProcessor(ILumProcessor** processor) override {
        // Recorded before the delete, while the address still identifies the processor. The
        // pointer must come from CreateProcessor, because it is cast back to the concrete class.
        Record(Call("DestroyProcessor", *processor, 0));
        delete static_cast<Processor*>(*processor);
        *processor = nullptr;
        std::lock_guard<std::mutex> hold(g_control.lock);
        --g_control.processors;
        return 0;
    }
    int32_t CreateSender(ILumSender** out) override {
        const int32_t code = Record(Call("CreateSender", this, 0));
        if (kind_ != 4) return kNotAnswered;
        *out = new Sender();
        std::lock_guard<std::mutex> hold(g_control.lock);
        ++g_control.senders;
        return code;
    }
    int32_t DestroySender(ILumSender** sender) override {
        Record(Call("DestroySender", *sender, 0));
        delete static_cast<Sender*>(*sender);
        *sender = nullptr;
        std::lock_guard<std::mutex> hold(g_control.lock);
        --g_control.senders;
        return 0;
    }

private:
    uint32_t kind_;
};

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up by that plain string in the loaded
// library.
extern "C" FakeLumControl* fake_lum_control() { return &g_control; }

extern "C" int32_t LUMInitialize() { return 0; }
extern "C" int32_t LUMCreateSubHost(uint32_t kind, ILumSubHost** out) {
    const int32_t code = Record(Call("CreateSubHost", nullptr, kind));
    // A scripted failure stops here, with out untouched and no sub-host counted.
    if (!LumSucceeded(code)) return code;
    *out = new SubHost(kind);
    std::lock_guard<std::mutex> hold(g_control.lock);
    ++g_control.sub_hosts;
    return 0;
}
extern "C" int32_t LUMDestroySubHost(ILumSubHost** sub_host) {
    Record(Call("DestroySubHost", *sub_host, 0));
    delete static_cast<SubHost*>(*sub_host);
    *sub_host = nullptr;
    std::lock_guard<std::mutex> hold(g_control.lock);
    --g_control.sub_hosts;
    return 0;
}
extern "C" int32_t LUMSetParam(uint32_t, const void*, uint32_t) { return 0; }
// Shares the reads map with the processors' GetParam but follows simpler rules: the bytes are
// written whatever the answer is, and the front entry is not dropped, so repeated calls read the
// same value.
extern "C" int32_t LUMGetParam(uint32_t id, void* data, uint32_t size) {
    FakeLumCall call = Call("LUMGetParam", nullptr, id);
    std::lock_guard<std::mutex> hold(g_control.lock);
    const int32_t code = AnswerLocked("LUMGetParam", id);
    g_control.calls.push_back(std::move(call));
    auto found = g_control.reads.find(id);
    if (found != g_control.reads.end() && !found->second.empty()) {
        std::memcpy(data, found->second.front().data(), std::min<size_t>(size, found->second.front().size()));
    }
    return code;
}
#ifndef FAKE_LUM_WITHOUT_UNINITIALIZE
// Defining FAKE_LUM_WITHOUT_UNINITIALIZE builds a module without this symbol, for checking how a
// loader copes when the entry point is absent.
extern "C" int32_t LUMUninitialize() { return 0; }
#endif
