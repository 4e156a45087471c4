/*
 * Puts a double between the video processor and the library: each interface from Create owns a
 * real one and either forwards a call to it or answers by itself. SetParam, GetParam, Process and
 * Control calls are logged in the RecordingVpp singleton, and its accepted set decides which of
 * the two happens. All doubles share that singleton under one mutex, which is released before the
 * library or a test's hook runs. Init and Uninit go straight to the library and leave no record.
 */
#include "tests/orrery/elements/lum/recording_vpp_support.h"

#include <cstdio>
#include <cstring>

#include "orrery/orrery/source/vproc/video_process.h"

namespace lum_test {

using ns_util::rvcResult;

namespace {

// Drops the parameter in the top byte: 0x0300001D gives 0x1D, which is 29, and a plain 29 stays
// 29.
int32_t AlgorithmOf(int32_t packed) { return packed & 0xFFFFFF; }

class Recording final : public ns_vpp::rvcIVpp {
public:
    explicit Recording(RecordingVpp& owner) : owner_(owner) { ns_vpp::rvcCreateVppInterface(&real_); }
    ~Recording() override { delete real_; }

    rvcResult Init(const ns_vpp::rvcVppInitParam* p, void* r) override { return real_->Init(p, r); }
    rvcResult Uninit() override { return real_->Uninit(); }
    rvcResult Process(int32_t id, const ns_util::rvcVppPicDesc* in, const ns_util::rvcVppPicDesc* out) override {
        // Record logs the call whichever way it goes, so forwarded calls show up in the record
        // too.
        if (!Record({'P', id, {}, in}, id)) return real_->Process(id, in, out);
        // The hook runs before the fill, so with filling on, whatever it wrote to the first
        // plane's visible pixels is overwritten.
        Hook({'P', id, {}, in}, const_cast<ns_util::rvcVppPicDesc*>(in), const_cast<ns_util::rvcVppPicDesc*>(out));
        std::lock_guard<std::mutex> hold(owner_.lock);
        if (owner_.fill_ && out != nullptr && out->plane[0] != nullptr) {
            for (int32_t r = 0; r < out->height; ++r) {
                // Steps by stride but writes only width bytes, so row padding and the other planes
                // keep their content.
                std::memset(out->plane[0] + r * out->stride[0], owner_.fill_y_, static_cast<size_t>(out->width));
            }
        }
        return 0;
    }
    rvcResult SetParam(int32_t id, int32_t param, void* value) override {
        // Parameter 3 of algorithm 29 becomes 0x0300001D. Passing on to the packed overload means
        // the call is logged once.
        return SetParam((param << 24) | (id & 0xFFFFFF), value);
    }
    rvcResult SetParam(int32_t packed, void* value) override {
        VppCall call{'S', packed, {}, value};
        {
            std::lock_guard<std::mutex> hold(owner_.lock);
            const auto found = owner_.value_bytes.find(packed);
            if (found != owner_.value_bytes.end() && value != nullptr) {
                const auto* bytes = static_cast<const uint8_t*>(value);
                // Copied now because the caller's block may be gone when the test looks. The
                // registered count must not exceed the block's real size.
                call.value.assign(bytes, bytes + found->second);
            }
        }
        {
            std::lock_guard<std::mutex> hold(owner_.lock);
            // Refusal wins over acceptance. This path logs the call itself, since it returns
            // before Record, and neither the hook nor the library sees it.
            if (owner_.refused.count(packed) != 0) {
                owner_.calls.push_back(call);
                return 1;
            }
        }
        if (!Record(call, AlgorithmOf(packed))) return real_->SetParam(packed, value);
        Hook(call, value, nullptr);
        return 0;
    }
    rvcResult GetParam(int32_t id, int32_t param, void* out) override {
        return GetParam((param << 24) | (id & 0xFFFFFF), out);
    }
    rvcResult GetParam(int32_t packed, void* out) override {
        if (!Record({'G', packed, {}, out}, AlgorithmOf(packed))) return real_->GetParam(packed, out);
        {
            std::lock_guard<std::mutex> hold(owner_.lock);
            const auto found = owner_.answers.find(packed);
            // The whole answer is copied, so it must fit the caller's block. Without an answer the
            // block stays as it was and the call still succeeds.
            if (found != owner_.answers.end()) std::memcpy(out, found->second.data(), found->second.size());
        }
        Hook({'G', packed, {}, out}, out, nullptr);
        return 0;
    }
    rvcResult Control(int32_t code, void* a, void* b) override {
        if (!Record({'C', code, {}, a}, AlgorithmOf(code))) return real_->Control(code, a, b);
        Hook({'C', code, {}, a}, a, b);
        return 0;
    }

private:
    void Hook(const VppCall& call, void* a, void* b) {
        std::function<void(const VppCall&, void*, void*)> hook;
        {
            std::lock_guard<std::mutex> hold(owner_.lock);
            // The hook is copied under the lock and called outside it. The mutex is not recursive,
            // so a hook that used Calls() or Accept() would otherwise deadlock.
            hook = owner_.on_call;
        }
        if (hook) hook(call, a, b);
    }
    // Records the call; true when the algorithm is accepted by the double.
    bool Record(VppCall call, int32_t algorithm) {
        std::lock_guard<std::mutex> hold(owner_.lock);
        owner_.calls.push_back(std::move(call));
        return owner_.accepted.count(algorithm) != 0;
    }

    RecordingVpp& owner_;
    ns_vpp::rvcIVpp* real_ = nullptr;
};

bool Create(ns_vpp::rvcIVpp** out) {
    *out = new Recording(RecordingVpp::Instance());
    std::lock_guard<std::mutex> hold(RecordingVpp::Instance().lock);
    ++RecordingVpp::Instance().interfaces;
    return true;
}

}  // namespace

RecordingVpp& RecordingVpp::Instance() {
    static RecordingVpp instance;
    return instance;
}

void RecordingVpp::Install() {
    Clear();
    Orrery::CVideoProcess::SetVppCreatorForTest(&Create);
}

void RecordingVpp::Uninstall() { Orrery::CVideoProcess::SetVppCreatorForTest(nullptr); }

void RecordingVpp::Clear() {
    // Settings go along with the record: a test that clears between frames must call Accept and
    // RecordValueBytes again.
    std::lock_guard<std::mutex> hold(lock);
    calls.clear();
    accepted.clear();
    refused.clear();
    on_call = nullptr;
    value_bytes.clear();
    answers.clear();
    fill_ = false;
    interfaces = 0;
}

void RecordingVpp::Accept(std::set<int32_t> algorithms) {
    std::lock_guard<std::mutex> hold(lock);
    accepted = std::move(algorithms);
}

void RecordingVpp::RecordValueBytes(int32_t packed, size_t bytes) {
    std::lock_guard<std::mutex> hold(lock);
    value_bytes[packed] = bytes;
}

void RecordingVpp::Answer(int32_t packed, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(lock);
    answers[packed] = std::move(bytes);
}

std::vector<VppCall> RecordingVpp::Calls() {
    std::lock_guard<std::mutex> hold(lock);
    // A copy, so the test can walk it without the lock. The pointers inside are the original
    // arguments and may no longer be valid.
    return calls;
}

std::vector<std::string> RecordingVpp::Names() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    for (const VppCall& call : calls) {
        char text[24];
        // The hex digits are not zero-padded: 0x0300001D with kind S prints as S:0x300001D, and
        // algorithm 29 with kind P as P:0x1D.
        std::snprintf(text, sizeof(text), "%c:0x%X", call.kind, static_cast<uint32_t>(call.id));
        out.emplace_back(text);
    }
    return out;
}

size_t RecordingVpp::Interfaces() {
    std::lock_guard<std::mutex> hold(lock);
    return interfaces;
}

}  // namespace lum_test
