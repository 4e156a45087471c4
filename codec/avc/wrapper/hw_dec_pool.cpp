/*
 * Lends a fixed set of hardware decode cores to decoder wrappers and, at the end, judges whether a
 * GPU and its driver qualify. StartProbe checks the system and opens the cores; AcquireCore binds
 * one to a wrapper at a sequence start and finds it again for later units; ReturnCore ends one use
 * but keeps the binding. When the last wrapper unregisters, the cores are destroyed and a new
 * probe may run. The core table, the registered set and the state flags are shared under lock_,
 * which the helper steps expect their caller to hold.
 */
#include "codec/avc/wrapper/hw_dec_pool.h"

#include "codec/avc/wrapper/hw_probe.h"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace ns_codec {

using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

// Current UTC time in the pool's recycle unit (100 ns intervals since 1601, / 1000).
int64_t SystemTimeUnits() {
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    // One returned unit is 0.1 ms, so a second adds 10000; SelectEntry only compares these values
    // to find the oldest.
    const int64_t hundreds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100 + 116444736000000000LL;
    return hundreds / 1000;
}

bool Has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

std::string Lower(const char* s) {
    std::string out = s ? s : "";
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The production platform: no "dxva2" module exists on this system, so
// the probe stops there and no core is ever made.
rvcIHwDecodePlatform* rvcProductionHwPlatform() {
    // Statics are destroyed in reverse order, so the loader declared first outlives the platform
    // that is given its address.
    static rvcCHwLibraryLoader libraries;
    static rvcCHwDecodePlatform platform(&libraries);
    return &platform;
}

rvcCHwDecManager& rvcCHwDecManager::Instance() {
    // The platform is complete before the pool's constructor runs and is therefore destroyed after
    // it, so the pool's destructor can still call UnloadLibraries.
    static rvcCHwDecManager pool(rvcProductionHwPlatform());
    return pool;
}

rvcCHwDecManager::rvcCHwDecManager(rvcIHwDecodePlatform* platform) : platform_(platform) {}

rvcCHwDecManager::~rvcCHwDecManager() {
    std::lock_guard<std::mutex> hold(lock_);
    ReleaseAllCores();
}

void rvcCHwDecManager::SetPlatform(rvcIHwDecodePlatform* platform) {
    std::lock_guard<std::mutex> hold(lock_);
    // Must run before platform_ changes, because it unloads the libraries through the old
    // platform.
    ReleaseAllCores();
    registered_.clear();
    probe_started_ = 0;
    platform_ = platform;
    min_width_ = 480;
    min_height_ = 270;
    caps_ = rvcHwDecodeCaps{};
}

int32_t rvcCHwDecManager::probe_state() {
    std::lock_guard<std::mutex> hold(lock_);
    return probe_state_;
}

int32_t rvcCHwDecManager::api_check_state() {
    std::lock_guard<std::mutex> hold(lock_);
    return api_check_state_;
}

int32_t rvcCHwDecManager::registered_count() {
    std::lock_guard<std::mutex> hold(lock_);
    return int32_t(registered_.size());
}

bool rvcCHwDecManager::IsHwDecodeUsable() {
    std::lock_guard<std::mutex> hold(lock_);
    return probe_state_ == 1;
}

// Only the call that runs the probe returns its result; later calls return 0 even after a failure,
// and IsHwDecodeUsable tells the outcome.
rvcResult rvcCHwDecManager::StartProbe() {
    std::lock_guard<std::mutex> hold(lock_);
    if (probe_started_) return 0;
    probe_started_ = 1;
    // State and result are written after Probe returns, since its failure paths can reset both to
    // 0 through ReleaseAllCores.
    probe_result_ = Probe();
    probe_state_ = ns_util::rvcFailed(probe_result_) ? 2 : 1;
    return probe_result_;
}

rvcResult rvcCHwDecManager::Probe() {
    int32_t major = 0, build = 0;
    platform_->OsVersion(&major, &build);
    if (major >= 6) caps_.os_vista_or_later = 1;
    if (major >= 10 && build >= 18363) caps_.os_build_18363_or_later = 1;
    if (!caps_.os_vista_or_later && !caps_.os_build_18363_or_later) return Code(0xFEEAFFFF);
    rvcResult r = platform_->LoadLibraries(&caps_);
    if (ns_util::rvcFailed(r)) {
        ReleaseAllCores();
        return r;
    }
    if (caps_.several_display_adapters) {
        min_width_ = 1280;
        min_height_ = 720;
    }
    for (Entry& e : entries_) e = Entry{};
    // All or nothing: one core that cannot be made or opened also releases those already placed.
    for (int32_t i = 0; i < kCores; ++i) {
        std::unique_ptr<rvcIHwPoolCore> core(platform_->CreateCore(i));
        if (!core || ns_util::rvcFailed(core->Open())) {
            ReleaseAllCores();
            return Code(0xFE81FFF0);
        }
        entries_[i].core = std::move(core);
    }
    return 0;
}

rvcResult rvcCHwDecManager::RegisterWrapper(const void* wrapper) {
    std::lock_guard<std::mutex> hold(lock_);
    if (probe_state_ != 1) return Code(0xFC5DFFF8);
    registered_.insert(wrapper);
    return 0;
}

rvcResult rvcCHwDecManager::UnregisterWrapper(const void* wrapper) {
    std::lock_guard<std::mutex> hold(lock_);
    if (probe_state_ != 1) return Code(0xFC4DFFF8);
    // An entry gets an owner only after the API check has passed, so otherwise there is nothing to
    // unbind.
    if (api_check_state_ == 1) UnbindWrapper(wrapper);
    registered_.erase(wrapper);
    // An empty set tears the pool down; clearing probe_started_ lets the next StartProbe build it
    // again.
    if (registered_.empty()) {
        ReleaseAllCores();
        probe_started_ = 0;
    }
    return 0;
}

rvcResult rvcCHwDecManager::CheckApi(int32_t requested) {
    // Starts as failed and becomes 1 only if no available core refuses. As it is no longer 0,
    // AcquireCore does not repeat the check until ReleaseAllCores resets it. With several cores,
    // the last answer stays in api_found_.
    api_check_state_ = 2;
    rvcResult r = 0;
    bool all = true;
    for (Entry& e : entries_) {
        if (!e.core || !e.core->IsAvailable()) continue;
        int32_t found = 0;
        r = e.core->CheckApi(requested, &found);
        if (ns_util::rvcFailed(r)) {
            for (Entry& x : entries_) x.core.reset();
            all = false;
            break;
        }
        api_found_ = found;
    }
    if (all) api_check_state_ = 1;
    api_check_result_ = r;
    api_found_log_ = api_found_;
    return r;
}

// Copy-back (bit 0) or bit 31 of the mode accepts any adapter; otherwise the LUIDs must be equal.
// The entry must hold a core.
bool rvcCHwDecManager::AdapterMatches(const Entry& e, const rvcHwDecodeRequest& r) const {
    return (r.mode & 1u) || (r.mode & 0x80000000u) || e.core->AdapterLuid() == r.adapter_luid;
}

// A return of 0 does not promise a core: *core stays null when no entry fits or the bound one is
// still in use, so callers test both.
rvcResult rvcCHwDecManager::AcquireCore(const void* wrapper, const rvcHwDecodeRequest& request,
                                        rvcIHwPoolCore** core) {
    std::lock_guard<std::mutex> hold(lock_);
    if (core) *core = nullptr;
    if (probe_state_ != 1) return Code(0xFDFBFFF8);
    // Bits 4 to 7 carry the requested API value. Mode 0x11 asks for 16, mode 0x01 falls back to
    // 32, and mode 0 is refused.
    int32_t requested = int32_t(request.mode & 0xF0u);
    if (requested == 0) {
        if ((request.mode & 1u) == 0) return Code(0xFE20FFFF);
        requested = 32;
    }
    if (api_check_state_ == 0) CheckApi(requested);
    if (api_check_state_ != 1) return Code(0xFE13FFF8);
    const bool compatible = (requested == 32 && (api_found_ == 16 || api_found_ == 32)) ||
                            (requested == 16 && api_found_ == 16);
    if (!compatible) return Code(0xFE0EFFF8);
    for (const Entry& e : entries_)
        if (!e.core) return Code(0xFDEEFF00);
    registered_.insert(wrapper);
    if (request.sequence_start == 1) {
        // Selection comes before unbinding so that the wrapper's present core still ranks as its
        // own. If nothing fits, the old binding is dropped all the same and later units get no
        // core.
        const int32_t chosen = SelectEntry(wrapper, request);
        UnbindWrapper(wrapper);
        if (chosen >= 0) {
            Entry& e = entries_[chosen];
            e.owner = wrapper;
            e.width = request.width;
            e.height = request.height;
            e.in_use = 1;
            e.recycle = 0;
            if (core) *core = e.core.get();
        }
        return 0;
    }
    for (Entry& e : entries_) {
        if (e.owner != wrapper || !e.core->IsAvailable() || !AdapterMatches(e, request)) continue;
        if (!e.in_use) {
            e.in_use = 1;
            if (core) *core = e.core.get();
        }
        return 0;
    }
    return 0;
}

// Gives the size class as a mask bit: 1920x1080 is 2, 640x360 and 1280x360 are 1. Class 0, such as
// 2000x200, matches no mask, so SelectEntry finds nothing for it.
int32_t rvcCHwDecManager::ClassifySize(int32_t w, int32_t h) {
    if (w > 640 && h > 368) return 2;
    if ((w > 640 && h >= 270 && h <= 368) || (w >= 480 && w <= 640 && h >= 270)) return 1;
    return 0;
}

int32_t rvcCHwDecManager::SelectEntry(const void* wrapper, const rvcHwDecodeRequest& r) {
    const int64_t area = int64_t(r.width) * r.height;
    // The limit is on area, not on each side: 480x270 gives at least 129600 pixels, 1280x720 gives
    // 921600.
    if (area < int64_t(min_width_) * min_height_ || area > kMaxArea) return -1;
    const uint32_t cls = uint32_t(ClassifySize(r.width, r.height));
    // Candidates by preference, lowest index first: 0 to 7 pair the wrapper's own entry with an
    // unowned one for each rank, 8 to 11 hold recyclable ones. An unowned entry of rank 2 lands in
    // slot 5.
    int32_t slots[12];
    std::fill(std::begin(slots), std::end(slots), -1);
    for (int32_t i = 0; i < kCores; ++i) {
        const Entry& e = entries_[i];
        if (!e.core || !e.core->IsAvailable() || !e.core->SupportsCodec(r.codec_index) || !AdapterMatches(e, r))
            continue;
        const uint32_t mask = e.core->GetSizeClassMask();
        if ((mask & cls) == 0) continue;
        const bool exact = mask == cls;
        const bool same_size = e.width == r.width && e.height == r.height;
        const bool same_codec = e.core->GetCodecIndex() == r.codec_index;
        const int32_t rank = exact ? 0 : (same_size && same_codec ? 1 : (same_size ? 2 : 3));
        if (e.owner == wrapper) slots[rank * 2] = i;
        else if (e.owner == nullptr) slots[rank * 2 + 1] = i;
        // May take an entry from another wrapper, but only one marked for recycling and not in
        // use; the oldest mark wins within a rank.
        if (e.recycle == 1 && e.in_use == 0) {
            int32_t& slot = slots[8 + rank];
            if (slot < 0 || e.recycle_time < entries_[slot].recycle_time) slot = i;
        }
    }
    for (int32_t s : slots)
        if (s >= 0) return s;
    return -1;
}

// Width, height and the recycle mark stay, so the entry can still rank as a same-size match later.
void rvcCHwDecManager::UnbindWrapper(const void* wrapper) {
    for (Entry& e : entries_) {
        if (e.core && e.core->IsAvailable() && e.owner == wrapper) {
            e.owner = nullptr;
            e.in_use = 0;
            return;
        }
    }
}

rvcResult rvcCHwDecManager::ReturnCore(const void* wrapper) {
    std::lock_guard<std::mutex> hold(lock_);
    if (probe_state_ != 1) return Code(0xFCBBFFF8);
    for (Entry& e : entries_) {
        if (e.core && e.owner == wrapper && e.core->IsAvailable()) {
            // The owner stays, which lets the wrapper's next unit find the same core and the
            // stream state in it.
            e.in_use = 0;
            break;
        }
    }
    return 0;
}

rvcResult rvcCHwDecManager::SetRecycle(const void* wrapper, int32_t clear) {
    std::lock_guard<std::mutex> hold(lock_);
    if (probe_state_ != 1) return Code(0xFCA0FFF8);
    if (api_check_state_ != 1) return Code(0xFC9AFFF8);
    for (Entry& e : entries_) {
        if (!e.core || !e.core->IsAvailable() || e.owner != wrapper) continue;
        if (clear) {
            e.recycle = 0;
            break;
        }
        // A zero `clear` sets the mark; a new binding in AcquireCore removes it.
        e.recycle = 1;
        e.recycle_time = now_ ? now_() : SystemTimeUnits();
    }
    return 0;
}

void rvcCHwDecManager::LogProbeResult(ns_util::rvcCErrHelp* errhelp) {
    std::lock_guard<std::mutex> hold(lock_);
    // A null reporter does not use up the single log line; a later call can still print it.
    if (probe_logged_ || errhelp == nullptr) return;
    errhelp->Print(0, "[hwD-is]=%d", probe_result_);
    probe_logged_ = 1;
}

void rvcCHwDecManager::LogApiCheck(ns_util::rvcCErrHelp* errhelp) {
    std::lock_guard<std::mutex> hold(lock_);
    if (api_logged_ || errhelp == nullptr) return;
    errhelp->Print(0, "[hwD-ws]=%d,%d", api_found_log_, api_check_result_);
    api_logged_ = 1;
}

void rvcCHwDecManager::DumpPool(const char* title) {
    if (title) std::printf("%s\n", title);
    for (int32_t i = 0; i < kCores; ++i) {
        const Entry& e = entries_[i];
        std::printf("[%d] wrapper: %p, decoder: %p, inuse: %d, recycle: %d, avail: %d\n", i, e.owner,
                    static_cast<void*>(e.core.get()), e.in_use, e.recycle, e.core && e.core->IsAvailable() ? 1 : 0);
    }
}

// Cores go before the libraries are unloaded. The registered set, size limits and probe_started_
// are left to the caller.
void rvcCHwDecManager::ReleaseAllCores() {
    // Every core is destroyed; a core's destructor waits for a job it still runs.
    for (Entry& e : entries_) e = Entry{};
    if (platform_) platform_->UnloadLibraries();
    probe_state_ = api_check_state_ = 0;
    probe_result_ = 0;
    probe_logged_ = api_logged_ = 0;
    api_check_result_ = 0;
    api_found_ = api_found_log_ = 0;
}

// ---------------------------------------------------------------- GPU rules

rvcResult rvcCheckGpu(const rvcGpuIdentity& gpu, const char* cpu_brand, uint32_t signature, rvcHwDecodeCaps* caps) {
    const std::string text = Lower(gpu.description);
    const std::string cpu = Lower(cpu_brand);
    if (gpu.vendor == 0x1002) {
        if (!Has(cpu, "gx-4") && !Has(cpu, "gx-2")) {
            uint32_t family = signature >> 8 & 0xF;
            uint32_t model = signature >> 4 & 0xF;
            // The extended fields count only for base family 15: signature 0x870F10 gives family
            // 15 + 8 = 0x17 and model 1 + 7 * 16 = 0x71.
            if (family == 15) {
                family = 15 + (signature >> 20 & 0xFF);
                model += (signature >> 16 & 0xF) * 16;
            }
            const bool cpu_ok = (family == 0x15 && model >= 0x60 && model <= 0x7F) || family == 0x17 || family == 0x19;
            if (!cpu_ok) return Code(0xFDA2FFFF);
            static constexpr uint16_t kMin[4] = {27, 20, 15003, 1004};
            for (int i = 0; i < 4; ++i) {
                if (gpu.driver[i] != kMin[i]) {
                    if (gpu.driver[i] < kMin[i]) return Code(0xFDA2FFFF);
                    break;
                }
            }
        }
        caps->gpu_accepted = 1;
        return 0;
    }
    const bool intel = Has(text, "intel"), hd = Has(text, " hd graphics");
    const bool iris_xe = Has(text, "iris") && Has(text, "xe graphics");
    const bool nvidia = Has(text, "nvidia"), geforce = Has(text, "geforce");
    const bool qualcomm = Has(text, "qualcomm");
    // recent_gpu_generation is never cleared here, so a value already set in caps counts too.
    auto result = [&] { return caps->gpu_accepted || caps->recent_gpu_generation ? 0 : Code(0xFCE5FFFF); };
    if (intel) {
        int64_t number = 0;
        if (hd) {
            // Reads the digits after the last space: 4600 passes, 3000 does not, and a missing
            // number stays 0 and is refused. The cap prevents overflow.
            const size_t space = text.rfind(' ');
            for (size_t i = space + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
                number = std::min<int64_t>(number * 10 + (text[i] - '0'), 1000000000);
        }
        caps->gpu_accepted = !hd || (number != 0 && (number < 1001 || number > 3999)) ? 1 : 0;
        if (iris_xe && Has(cpu, "11th gen")) caps->recent_gpu_generation = 1;
        // A description naming both vendors goes on to the next rule, which overwrites
        // gpu_accepted.
        if (!nvidia) return result();
    }
    if (nvidia) {
        int64_t number = 0;
        if (geforce) {
            // Tries the text after each space until a nonzero number appears, so words before the
            // model number are passed over; digits inside a word are not found.
            for (size_t at = text.find(' '); at != std::string::npos && number == 0; at = text.find(' ', at + 1)) {
                size_t i = at + 1;
                int64_t v = 0;
                while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
                    v = std::min<int64_t>(v * 10 + (text[i++] - '0'), 1000000000);
                number = v;
            }
        }
        caps->gpu_accepted = !geforce || number >= 600 ? 1 : 0;
        if (geforce && Has(text, "rtx 30")) caps->recent_gpu_generation = 1;
        return result();
    }
    // Sets neither flag, so the outcome rests on what caps held on entry.
    if (qualcomm) return result();
    return Code(0xFD14FFFF);
}

}  // namespace ns_codec
