// The process-wide hardware decoder pool: decides once per pool lifetime
// whether hardware decoding can be used (the capability probe), keeps four
// hardware decode cores and lends them to decoder wrappers, normally for one
// access unit at a time; a wrapper that gets no core decodes in software.
// The pool lives while at least one wrapper is registered; when the last one
// goes, the cores are released, the libraries unloaded and the next decoder
// probes again.
//
// The platform under the pool (library loading, GPU checks, core creation)
// is an interface: the production platform finds no "dxva2" module on this
// system, so the probe fails with 0xFFC6FFF8 and everything decodes in
// software. Tests install a platform of fake cores.
//
// Threads: every public operation holds the pool lock from start to end; the
// probe runs under it on the calling thread.
#pragma once

#include "codec/util/err_help.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace ns_codec {

class rvcCHwDecodeCore;

// The per-unit request to the pool.
struct rvcHwDecodeRequest {
    uint8_t codec_index = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t sequence_start = 0;
    uint32_t mode = 0;  // bit 0 copy-back, bits 4-7 API (0x10, 0x20), bit 31 any adapter
    uint64_t adapter_luid = 0;
};

// What the pool needs of a hardware decode core.
class rvcIHwPoolCore {
public:
    virtual ~rvcIHwPoolCore() = default;
    virtual ns_util::rvcResult Open() = 0;
    virtual bool IsAvailable() const = 0;
    virtual bool SupportsCodec(uint8_t codec_index) const = 0;
    virtual uint8_t GetCodecIndex() const = 0;
    // Size classes the core serves, as a bit mask (255: any).
    virtual uint32_t GetSizeClassMask() const = 0;
    // 0 and the API found (16 DXVA2, 32 Direct3D 11), or a failure.
    virtual ns_util::rvcResult CheckApi(int32_t requested, int32_t* found) = 0;
    virtual uint64_t AdapterLuid() const = 0;
    // The decode core a borrowing decoder drives, or null (a core that only
    // takes part in the pool's bookkeeping).
    virtual rvcCHwDecodeCore* DecodeCore() { return nullptr; }
};

// Process-wide capability flags set by the probe.
struct rvcHwDecodeCaps {
    int32_t gpu_accepted = 0;
    int32_t recent_gpu_generation = 0;
    int32_t several_display_adapters = 0;
    int32_t os_vista_or_later = 0;
    int32_t os_build_18363_or_later = 0;
};

// The platform under the pool.
class rvcIHwDecodePlatform {
public:
    virtual ~rvcIHwDecodePlatform() = default;
    // Operating-system major version and build (0 when they cannot be read).
    virtual void OsVersion(int32_t* major, int32_t* build) = 0;
    // Loads the graphics libraries and runs the adapter count and GPU checks.
    virtual ns_util::rvcResult LoadLibraries(rvcHwDecodeCaps* caps) = 0;
    virtual void UnloadLibraries() = 0;
    // A new core for pool index 0 to 3 (not yet opened), or null.
    virtual rvcIHwPoolCore* CreateCore(int32_t index) = 0;
};

// The production platform (rvcCHwDecodePlatform of hw_probe.h): the
// operating-system version of the machine model, "dxva2" loaded by name
// (absent here, so the probe stops with 0xFFC6FFF8), the Direct3D
// libraries of the machine model.
rvcIHwDecodePlatform* rvcProductionHwPlatform();

class rvcCHwDecManager {
public:
    static constexpr int32_t kCores = 4;
    static constexpr int64_t kMaxArea = 0x1FE000;

    // The one process-wide pool.
    static rvcCHwDecManager& Instance();
    explicit rvcCHwDecManager(rvcIHwDecodePlatform* platform);
    virtual ~rvcCHwDecManager();
    rvcCHwDecManager(const rvcCHwDecManager&) = delete;
    rvcCHwDecManager& operator=(const rvcCHwDecManager&) = delete;

    bool IsHwDecodeUsable();
    ns_util::rvcResult StartProbe();
    ns_util::rvcResult RegisterWrapper(const void* wrapper);
    ns_util::rvcResult UnregisterWrapper(const void* wrapper);
    ns_util::rvcResult AcquireCore(const void* wrapper, const rvcHwDecodeRequest& request, rvcIHwPoolCore** core);
    ns_util::rvcResult ReturnCore(const void* wrapper);
    ns_util::rvcResult SetRecycle(const void* wrapper, int32_t clear);
    static int32_t ClassifySize(int32_t width, int32_t height);
    void LogProbeResult(ns_util::rvcCErrHelp* errhelp);
    void LogApiCheck(ns_util::rvcCErrHelp* errhelp);
    void DumpPool(const char* title);

    // For tests: replaces the platform (the pool must be torn down) and the clock.
    void SetPlatform(rvcIHwDecodePlatform* platform);
    void SetClock(int64_t (*now)()) { now_ = now; }
    int32_t probe_state();
    int32_t api_check_state();
    int32_t registered_count();
    const rvcHwDecodeCaps& caps() const { return caps_; }

private:
    struct Entry {
        int32_t width = 0, height = 0;
        const void* owner = nullptr;
        std::unique_ptr<rvcIHwPoolCore> core;
        int32_t in_use = 0, recycle = 0;
        int64_t recycle_time = 0;
    };
    ns_util::rvcResult Probe();
    ns_util::rvcResult CheckApi(int32_t requested);
    int32_t SelectEntry(const void* wrapper, const rvcHwDecodeRequest& request);
    void UnbindWrapper(const void* wrapper);
    void ReleaseAllCores();
    bool AdapterMatches(const Entry& e, const rvcHwDecodeRequest& r) const;

    std::mutex lock_;
    rvcIHwDecodePlatform* platform_;
    std::set<const void*> registered_;
    int32_t probe_state_ = 0;
    int32_t probe_started_ = 0;
    int32_t api_found_ = 0;
    int32_t api_check_state_ = 0;
    Entry entries_[kCores];
    ns_util::rvcResult probe_result_ = 0;
    int32_t probe_logged_ = 0;
    ns_util::rvcResult api_check_result_ = 0;
    int32_t api_found_log_ = 0;
    int32_t api_logged_ = 0;
    int32_t min_width_ = 480, min_height_ = 270;
    rvcHwDecodeCaps caps_;
    int64_t (*now_)() = nullptr;
};

// The GPU acceptance rules over adapter 0's description text (lower-cased
// description, driver version, ids) and the processor brand text: 0 when the
// GPU may be used, else 0xFDA2FFFF, 0xFCE5FFFF or 0xFD14FFFF. Sets the
// GPU-accepted and recent-generation flags.
struct rvcGpuIdentity {
    const char* description = "";
    uint16_t driver[4] = {};
    uint32_t vendor = 0, device = 0, subsys = 0, revision = 0;
};
ns_util::rvcResult rvcCheckGpu(const rvcGpuIdentity& gpu, const char* cpu_brand, uint32_t cpu_signature,
                               rvcHwDecodeCaps* caps);

}  // namespace ns_codec
