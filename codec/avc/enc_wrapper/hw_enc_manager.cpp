/*
 * Probes the machine for H.264 hardware encoders, keeps the resulting cores in one pool and shares
 * them out among encode configurations. Start fills the pool and moves the state from idle to
 * created. StartCoreInit hands the slow initialisation to a worker, whose OnDone settles the state
 * as ready or init_failed, and releasing the cores returns it to idle. Starting, posting
 * initialisation and releasing are serialised by control_lock_, taken before lock_; lock_ guards
 * the state, entries, sessions and configurations. AssignCores needs the ready state, while
 * SelectCores works from the usage that NoteCoreUse records.
 */
#include "codec/avc/enc_wrapper/hw_enc_manager.h"

#include <algorithm>
#include <cctype>
#include <new>

#include "codec/avc/enc_wrapper/hw_encoder_core.h"
#include "compat/gpu/machine_model.h"
#include "compat/module/module.h"

namespace ns_codec {

using ns_util::rvcResult;

namespace {

// The production platform: the operating-system version of the machine
// model, and no "mfplat" module on this system, so Media Foundation never
// loads and no encoder core is made.
class ProductionPlatform : public rvcIHwEncodePlatform {
public:
    bool WorkstationVersion(int32_t* major, int32_t* minor) override {
        const compat::gpu::machine_model m = compat::gpu::get_machine_model();
        *major = static_cast<int32_t>(m.os_major);
        *minor = static_cast<int32_t>(m.os_minor);
        return true;
    }
    // Loading is all or nothing: every entry point is checked before the table is filled, so a
    // loaded module implies a complete functions_ table.
    rvcResult LoadMediaFoundation() override {
        mfplat_ = compat::module::load_system_module("mfplat");
        static const char* const kEntries[] = {"MFStartup",          "MFShutdown",           "MFTEnumEx",
                                               "MFCreateMediaType", "MFCreateMemoryBuffer", "MFCreateSample"};
        if (!mfplat_.loaded()) return hwcode::no_media_foundation;
        for (const char* e : kEntries)
            if (mfplat_.symbol(e) == nullptr) {
                // Dropping the module here makes loaded() false again, which is what CreateCore
                // tests before it hands out functions_.
                mfplat_.reset();
                return hwcode::no_media_foundation;
            }
        using F = compat::gpu::mfplat_functions;
        functions_.MFStartup = mfplat_.function<decltype(F::MFStartup)>("MFStartup");
        functions_.MFShutdown = mfplat_.function<decltype(F::MFShutdown)>("MFShutdown");
        functions_.MFTEnumEx = mfplat_.function<decltype(F::MFTEnumEx)>("MFTEnumEx");
        functions_.MFCreateMediaType = mfplat_.function<decltype(F::MFCreateMediaType)>("MFCreateMediaType");
        functions_.MFCreateMemoryBuffer = mfplat_.function<decltype(F::MFCreateMemoryBuffer)>("MFCreateMemoryBuffer");
        functions_.MFCreateSample = mfplat_.function<decltype(F::MFCreateSample)>("MFCreateSample");
        return 0;
    }
    // A module that loads is not driven by this build: it does not start.
    bool StartupMediaFoundation() override { return false; }
    void ShutdownMediaFoundation() override {}
    void UnloadMediaFoundation() override { mfplat_.reset(); }
    bool EnumerateH264Encoders(std::vector<std::optional<std::string>>*) override { return false; }
    std::vector<rvcVideoControllerInfo> VideoControllers() override {
        std::vector<rvcVideoControllerInfo> out;
        for (const auto& a : compat::gpu::get_machine_model().adapters) {
            rvcVideoControllerInfo c;
            c.name.assign(a.description.begin(), a.description.end());
            c.driver_version = std::to_string(a.driver_version[0]) + "." + std::to_string(a.driver_version[1]) + "." +
                               std::to_string(a.driver_version[2]) + "." + std::to_string(a.driver_version[3]);
            out.push_back(c);
        }
        return out;
    }
    // The core receives the address of functions_, not a copy made here, so this platform object
    // and its loaded module have to outlive the cores.
    std::unique_ptr<rvcIHwEncCore> CreateCore(int32_t vendor) override {
        if (!mfplat_.loaded()) return nullptr;
        rvcHwEncCoreParams params;
        params.mf = &functions_;
        return rvcHwEncCreateCore(vendor, params);
    }

private:
    compat::module mfplat_;
    compat::gpu::mfplat_functions functions_;
};

// The search is case-sensitive, so callers pass the three spellings they accept; a spelling such
// as "iNTEL" matches none of them.
bool HasAny(const std::string& text, const char* a, const char* b, const char* c) {
    return text.find(a) != std::string::npos || text.find(b) != std::string::npos ||
           text.find(c) != std::string::npos;
}

}  // namespace

rvcIHwEncodePlatform* rvcProductionHwEncPlatform() {
    static ProductionPlatform platform;
    return &platform;
}

// --- the probe ---------------------------------------------------------------------

rvcResult rvcHwEncCheckWindowsVersion(rvcIHwEncodePlatform* platform) {
    int32_t major = 0, minor = 0;
    if (platform == nullptr || !platform->WorkstationVersion(&major, &minor)) return hwcode::old_windows;
    // Accepts 6.3 and any major version above 6: 10.0 passes, 6.2 does not. A missing platform or
    // a failed query counts as too old.
    return major > 6 || (major == 6 && minor == 3) ? 0 : hwcode::old_windows;
}

// Returns 1 for success and 0 for failure, unlike the neighbouring functions where 0 is success.
// When loading works but startup does not, *loaded stays true, so that rvcHwEncStopMediaFoundation
// still unloads the module.
int32_t rvcHwEncStartMediaFoundation(rvcIHwEncodePlatform* platform, bool* loaded) {
    if (platform == nullptr) return 0;
    if (!*loaded) {
        if (platform->LoadMediaFoundation() != 0) return 0;
        *loaded = true;
    }
    return platform->StartupMediaFoundation() ? 1 : 0;
}

// Does nothing unless *loaded is set, and clears it afterwards, so failure paths and repeated
// releases can call it without tracking how far the start got.
void rvcHwEncStopMediaFoundation(rvcIHwEncodePlatform* platform, bool* loaded) {
    if (platform == nullptr || !*loaded) return;
    platform->ShutdownMediaFoundation();
    platform->UnloadMediaFoundation();
    *loaded = false;
}

// Digits build up the current part and each other character moves to the next one, so
// "27.21.14.5751" gives 27, 21, 14, 5751. Two separators in a row leave a part untouched.
rvcHwDriverVersion rvcParseDriverVersion(const std::string& text) {
    rvcHwDriverVersion v;
    int32_t k = 0;
    for (char ch : text) {
        // Text after the fourth part is ignored; without this stop the index would run past the
        // four-part array.
        if (k >= 4) break;
        if (ch >= '0' && ch <= '9') v.v[k] = v.v[k] * 10 + static_cast<uint32_t>(ch - '0');
        else ++k;
    }
    return v;
}

rvcHwDriverVersion rvcHwEncQueryDriverVersion(rvcIHwEncodePlatform* platform, const char* vendor_word) {
    rvcHwDriverVersion found;
    if (platform == nullptr || vendor_word == nullptr) return found;
    const std::string vendor = vendor_word;
    for (const rvcVideoControllerInfo& c : platform->VideoControllers()) {
        // The vendor word has to be exactly "AMD", "Intel" or "Nvidia". Another word matches no
        // controller and the default version comes back, just as when the machine has no such
        // adapter.
        const bool match = (vendor == "AMD" && HasAny(c.name, "Radeon", "RADEON", "radeon")) ||
                           (vendor == "Intel" && HasAny(c.name, "Intel", "INTEL", "intel")) ||
                           (vendor == "Nvidia" && HasAny(c.name, "Nvidia", "NVIDIA", "nvidia"));
        if (match) found = rvcParseDriverVersion(c.driver_version);  // the last match wins
    }
    return found;
}

// Turns encoder names into a list of vendors, one entry per core to create. Names set flags or a
// maximum rather than append, so several names from one vendor do not add further cores. The list
// is cleared first and filled last, so it is empty on an error return.
rvcResult rvcHwEncEnumerateEncoders(rvcIHwEncodePlatform* platform, std::vector<int32_t>* list) {
    list->clear();
    std::vector<std::optional<std::string>> names;
    if (platform == nullptr || !platform->EnumerateH264Encoders(&names)) return hwcode::no_enumeration;
    bool intel = false, nvidia = false;
    int32_t amd = 0;
    for (const auto& name : names) {
        // One encoder without a name fails the whole enumeration, even if earlier names were
        // recognised.
        if (!name) return hwcode::no_friendly_name;
        if (HasAny(*name, "Intel", "intel", "INTEL")) intel = true;
        if (HasAny(*name, "Nvidia", "nvidia", "NVIDIA")) {
            const rvcHwDriverVersion v = rvcHwEncQueryDriverVersion(platform, "Nvidia");
            const rvcHwDriverVersion limit{{27, 21, 14, 6133}};
            // Refuses a band of major version 27 drivers whose last part is above 5751 and which
            // sort below 27.21.14.6133. For example 27.21.14.6000 is refused, while 27.21.14.5751
            // and 27.21.14.6133 are accepted.
            const bool refused = v.v[0] == 27 && v.v[3] > 5751 && v < limit;
            if (!refused) nvidia = true;
        }
        if (HasAny(*name, "Amd", "amd", "AMD")) {
            const rvcHwDriverVersion v = rvcHwEncQueryDriverVersion(platform, "AMD");
            const rvcHwDriverVersion first{{27, 20, 22021, 1002}}, twice{{30, 0, 13033, 5003}};
            // A driver below the first limit gives no core, one from 27.20.22021.1002 gives one,
            // and one from 30.0.13033.5003 gives two. The maximum keeps the best result over
            // several names.
            if (!(v < first)) amd = std::max(amd, !(v < twice) ? 2 : 1);
        }
    }
    // This order becomes the pool order, and AssignCores takes the first free core, so Intel cores
    // are handed out before Nvidia ones and AMD ones come last.
    if (intel) list->insert(list->end(), 2, hwvendor::intel);
    if (nvidia) list->insert(list->end(), 2, hwvendor::nvidia);
    list->insert(list->end(), static_cast<size_t>(amd), hwvendor::amd);
    return 0;
}

// --- the manager -------------------------------------------------------------------

rvcCHwEncManager::rvcCHwEncManager(rvcIHwEncodePlatform* platform) : platform_(platform) {}

// Releasing here stops the worker and unloads Media Foundation through platform_, so the platform
// has to be alive when the manager is destroyed.
rvcCHwEncManager::~rvcCHwEncManager() { ReleaseCores(); }

rvcCHwEncManager& rvcCHwEncManager::Instance() {
    // The platform's static is constructed while this argument is evaluated, so it is finished
    // before the manager and destroyed after it, as the manager's destructor requires.
    static rvcCHwEncManager manager(rvcProductionHwEncPlatform());
    return manager;
}

// Takes control_lock_ for the whole start, so a release or a core initialisation cannot interleave
// with a half-built pool.
rvcResult rvcCHwEncManager::Start() {
    std::lock_guard<std::mutex> control(control_lock_);
    std::unique_lock<std::mutex> hold(lock_);
    // Work is done from idle alone. In any other state, failed included, the call returns 0 and
    // changes nothing, so callers learn from the state whether cores exist; ReleaseCores leads
    // back to idle.
    if (state_ != idle) return 0;
    // Shared exit for each failing step. The cores go before Media Foundation is unloaded, because
    // they may hold pointers to its entry points.
    auto fail = [&] {
        state_ = failed;
        entries_.clear();
        worker_.Stop();
        rvcHwEncStopMediaFoundation(platform_, &mf_loaded_);
        return hwcode::start_failed;
    };
    try {
        if (worker_.Start() != 0) return fail();
        if (rvcHwEncCheckWindowsVersion(platform_) != 0) return fail();
        if (rvcHwEncStartMediaFoundation(platform_, &mf_loaded_) != 1) return fail();
        std::vector<int32_t> vendors;
        if (rvcHwEncEnumerateEncoders(platform_, &vendors) != 0) return fail();
        for (int32_t vendor : vendors) {
            Entry e;
            e.core = platform_->CreateCore(vendor);
            // One core that cannot be made or pooled fails the whole start; a partial pool is not
            // kept.
            if (!e.core || e.core->OnPooled() != 0) return fail();
            entries_.push_back(std::move(e));
        }
        // Runs after the full pool is built, so no core hears that the pool is ready when a later
        // one fails.
        for (Entry& e : entries_) e.core->OnPoolReady();
    } catch (const std::bad_alloc&) {
        return fail();
    }
    state_ = created;
    return 0;
}

// A return of 0 means the request was taken, not that the cores work: the outcome shows in the
// state, after WaitWhileInitialising if the caller needs it settled.
rvcResult rvcCHwEncManager::StartCoreInit() {
    std::lock_guard<std::mutex> control(control_lock_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (state_ != created) return hwcode::init_not_ready;
        // Set before the job is posted, so that OnDone finds initialising and a second call is
        // turned away with init_not_ready.
        state_ = initialising;
        for (const Entry& e : entries_)
            if (!e.core) {
                state_ = init_failed;
                settled_.notify_all();
                return 0;
            }
    }
    // Posted outside the lock: the worker holds its job lock while the job takes ours.
    worker_.Post(this, &job_init_, 0);
    return 0;
}

// Worker side of both jobs; the address passed as argument tells them apart. It returns 0 whatever
// the individual cores did, so a finished job does not prove that each core initialised, and
// AssignCores asks available() again.
int32_t rvcCHwEncManager::Run(void* argument) {
    const bool init = argument == &job_init_;
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_) {
        if (!e.core) continue;
        if (init) {
            if (e.core->available() && !e.core->initialised()) e.core->Initialise();
        } else {
            e.core->Release();
        }
    }
    return 0;
}

void rvcCHwEncManager::OnDone(void* argument, int32_t result) {
    // The release job needs no state change here, because ReleaseLocked sets idle itself.
    if (argument != &job_init_) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ == initialising) state_ = ns_util::rvcFailed(result) ? init_failed : ready;
    settled_.notify_all();
}

void rvcCHwEncManager::WaitWhileInitialising() {
    std::unique_lock<std::mutex> hold(lock_);
    // Returns at once in any state but initialising. Code that leaves that state has to notify
    // settled_, as OnDone and ReleaseLocked do, or waiters would sleep on.
    settled_.wait(hold, [this] { return state_ != initialising; });
}

bool rvcCHwEncManager::IsAvailable() {
    std::lock_guard<std::mutex> hold(lock_);
    // True between a successful Start and StartCoreInit; once the cores are initialising or ready
    // it is false, and IsReady is the test to use.
    return state_ == created;
}

bool rvcCHwEncManager::IsReady() {
    std::lock_guard<std::mutex> hold(lock_);
    return state_ == ready;
}

int32_t rvcCHwEncManager::state() {
    std::lock_guard<std::mutex> hold(lock_);
    return state_;
}

int32_t rvcCHwEncManager::core_count() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int32_t>(entries_.size());
}

int32_t rvcCHwEncManager::layers_per_config() {
    std::lock_guard<std::mutex> hold(lock_);
    return layers_per_config_;
}

bool rvcCHwEncManager::hardware_enabled() {
    std::lock_guard<std::mutex> hold(lock_);
    return hardware_enabled_ != 0;
}

// Updates one configuration's layer slots in place: held cores are moved up to the highest layers
// or returned, then gaps are filled from the pool. Layers whose mode is 2 ask for hardware.
// Finding no free core is not an error; the slot stays null and the result is 0.
rvcResult rvcCHwEncManager::AssignCores(Slots* slots, const void* config, const int32_t layer_modes[kLayers]) {
    if (slots == nullptr || config == nullptr || layer_modes == nullptr) return hwcode::assign_null;
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != ready) return hwcode::assign_not_ready;
    if (!hardware_enabled_) return 0;
    bool any_available = false;
    for (const Entry& e : entries_) {
        if (!e.core) return hwcode::assign_no_core;
        any_available |= e.core->available();
    }
    if (entries_.empty() || !any_available) {
        // Switches hardware off for all later calls, which then return 0 without touching their
        // slots, until ReleaseLocked sets the flag again.
        hardware_enabled_ = 0;
        slots->fill(nullptr);
        return 0;
    }
    const size_t registered = std::max<size_t>(configs_.size(), 1);
    // Two layers per configuration need two cores for each registered one: 4 cores and 2
    // configurations give 2, while 4 cores and 3 configurations give 1. No registration counts as
    // one.
    layers_per_config_ = entries_.size() >= 2 * registered ? 2 : 1;
    // Stays -1 when no layer has mode 2; then the packing below returns each held core and the
    // serving loop does not run.
    int32_t top = -1;
    for (int32_t l = kLayers - 1; l >= 0; --l)
        if (layer_modes[l] == 2) {
            top = l;
            break;
        }
    auto entry_of = [&](rvcIHwEncCore* core) -> Entry* {
        for (Entry& e : entries_)
            if (e.core.get() == core) return &e;
        return nullptr;
    };
    auto give_back = [&](rvcIHwEncCore* core) {
        if (Entry* e = entry_of(core)) {
            e->in_use = 0;
            e->config = nullptr;
        }
    };
    // Repack the held cores towards the top layer.
    Slots packed{};
    int32_t k = 0;
    for (int32_t s = kLayers - 1; s >= 0; --s) {
        rvcIHwEncCore* core = (*slots)[static_cast<size_t>(s)];
        if (core == nullptr) continue;
        // Held cores land on consecutive layers down from top. With top 3, two layers allowed and
        // cores in slots 4 and 1, the first moves to slot 3 and the second to slot 2.
        const int32_t to = top - k;
        if (k < layers_per_config_ && to >= 0 && core->available()) packed[static_cast<size_t>(to)] = core;
        else give_back(core);
        // A core that was handed back still uses up a position, so the next held core goes one
        // layer lower and the gap is filled from the pool below.
        ++k;
    }
    *slots = packed;
    // Serve the allowed layers from the top down.
    for (int32_t n = 0; n < layers_per_config_ && top - n >= 0; ++n) {
        const int32_t l = top - n;
        rvcIHwEncCore*& slot = (*slots)[static_cast<size_t>(l)];
        // A layer without mode 2 uses up its share of the allowance; the loop does not look
        // further down for a replacement.
        if (layer_modes[l] != 2) {
            if (slot != nullptr) give_back(slot);
            slot = nullptr;
            continue;
        }
        if (slot != nullptr) {
            Entry* e = entry_of(slot);
            if (e != nullptr) {
                // The core is flagged only when its entry names another configuration; one that
                // stays with its owner is not marked as reassigned.
                if (e->config != config) slot->SetReassigned(1);
                e->in_use = 1;
                e->config = config;
            }
            continue;
        }
        for (Entry& e : entries_) {
            if (e.in_use || !e.core->available()) continue;
            e.in_use = 1;
            e.config = config;
            e.core->SetReassigned(1);
            slot = e.core.get();
            break;
        }
    }
    return 0;
}

rvcResult rvcCHwEncManager::RegisterConfig(const void* config, int32_t value) {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != created && state_ != ready) return hwcode::register_state;
    // Registering the same configuration again replaces its value and does not raise the count
    // that AssignCores divides the cores by.
    configs_[config] = value;
    return 0;
}

// Frees the cores held for this configuration and drops its session records, but leaves it
// registered; UnregisterConfig does that part.
void rvcCHwEncManager::RemoveSession(const void* config) {
    if (config == nullptr) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_)
        if (e.config == config) {
            e.config = nullptr;
            e.in_use = 0;
        }
    for (rvcHwEncSessionRecord& r : sessions_) r.marked = r.config == config ? 1 : 0;
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [](const rvcHwEncSessionRecord& r) { return r.marked != 0; }),
                    sessions_.end());
}

bool rvcCHwEncManager::AddSession(const rvcHwEncSessionRecord& record) {
    std::lock_guard<std::mutex> hold(lock_);
    if (sessions_.size() >= 16) return false;
    // Inserts ahead of the first record smaller in both dimensions, or at the end if there is
    // none: 1280x720 goes before 640x360 but not before 640x800.
    auto at = std::find_if(sessions_.begin(), sessions_.end(), [&](const rvcHwEncSessionRecord& r) {
        return r.width < record.width && r.height < record.height;
    });
    sessions_.insert(at, record);
    return true;
}

int32_t rvcCHwEncManager::session_count() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int32_t>(sessions_.size());
}

rvcHwEncSessionRecord rvcCHwEncManager::session(int32_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    if (i < 0 || i >= static_cast<int32_t>(sessions_.size())) return {};
    return sessions_[static_cast<size_t>(i)];
}

// Records who used a core, for what and when; SelectCores ranks cores by this record. An index
// outside the pool is ignored.
void rvcCHwEncManager::NoteCoreUse(int32_t index, const void* config, int32_t key, const rvcHwEncCoreRequest& request,
                                   uint32_t tick) {
    std::lock_guard<std::mutex> hold(lock_);
    if (index < 0 || index >= static_cast<int32_t>(entries_.size())) return;
    Entry& e = entries_[static_cast<size_t>(index)];
    e.in_use = 1;
    e.config = config;
    e.key = key;
    e.last = request;
    e.used_tick = tick;
}

bool rvcCHwEncManager::core_selected(int32_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    return index >= 0 && index < static_cast<int32_t>(entries_.size()) &&
           entries_[static_cast<size_t>(index)].selected != 0;
}

// Picks a core index for each request in order, writing -1 where nothing fits. Earlier requests
// choose first, and the selected flag keeps one core from serving two requests of the same call.
// Selection does not mark a core as in use; NoteCoreUse does.
void rvcCHwEncManager::SelectCores(const rvcHwEncCoreRequest* requests, int32_t count, int32_t* out, int32_t key) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_) e.selected = 0;
    if (requests == nullptr || out == nullptr) return;
    for (int32_t i = 0; i < count; ++i) out[i] = -1;
    // Indexed by differences from the core's last request: 1 for size, 2 for kind, 4 for layer. A
    // full match costs 0 and a change of layer alone 100; other differences cost 1000, behind an
    // unused core's 200.
    static constexpr int32_t kCost[8] = {0, 1000, 1000, 1000, 100, 1000, 1000, 1000};
    for (int32_t i = 0; i < count; ++i) {
        const rvcHwEncCoreRequest& q = requests[i];
        int32_t free_pick = -1, free_cost = 0;
        int32_t same_all = -1, same_size = -1, other = -1, other_layer = -1;
        auto older = [&](int32_t current, int32_t candidate) {
            // The signed difference keeps the order right when the tick counter wraps: tick 5
            // minus tick 0xFFFFFFF0 is 21, so 5 counts as newer.
            return current < 0 || static_cast<int32_t>(entries_[static_cast<size_t>(candidate)].used_tick -
                                                       entries_[static_cast<size_t>(current)].used_tick) < 0;
        };
        for (int32_t k = 0; k < static_cast<int32_t>(entries_.size()); ++k) {
            const Entry& e = entries_[static_cast<size_t>(k)];
            if (!e.core || !e.core->available() || e.selected) continue;
            const bool same_sz = e.last.width == q.width && e.last.height == q.height;
            const bool same_layer = e.last.layer == q.layer;
            if (!e.in_use) {
                int32_t cost = e.last.width == 0 ? 200
                                                 : kCost[(same_sz ? 0 : 1) + (e.last.kind != q.kind ? 2 : 0) +
                                                         (same_layer ? 0 : 4)];
                // The strict comparison leaves ties with the lower index.
                if (free_pick < 0 || cost < free_cost) {
                    free_pick = k;
                    free_cost = cost;
                }
            } else if (e.key == key) {
                if (same_layer && same_sz) {
                    if (older(same_all, k)) same_all = k;
                } else if (same_sz) {
                    if (older(same_size, k)) same_size = k;
                } else if (!same_layer) {
                    if (older(other_layer, k)) other_layer = k;
                } else if (older(other, k)) {
                    other = k;
                }
            }
        }
        // A busy core with the same layer and size beats even a free one. After the free cores
        // come busy ones that differ in layer, then in size, then in both.
        int32_t pick = same_all >= 0 ? same_all : free_pick >= 0 ? free_pick : same_size >= 0 ? same_size
                                                                           : other >= 0       ? other
                                                                                              : other_layer;
        if (pick >= 0) {
            entries_[static_cast<size_t>(pick)].selected = 1;
            out[i] = pick;
        }
    }
}

// Works in separate locked steps because RemoveSession and ReleaseCores take lock_ themselves, and
// a std::mutex must not be locked twice by one thread.
rvcResult rvcCHwEncManager::UnregisterConfig(const void* config) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (state_ != created && state_ != ready) return hwcode::unregister_state;
    }
    RemoveSession(config);
    bool empty;
    {
        std::lock_guard<std::mutex> hold(lock_);
        configs_.erase(config);
        empty = configs_.empty();
    }
    // The last configuration to leave shuts the pool down. This also happens when an unknown
    // configuration is passed while none are registered.
    if (empty) ReleaseCores();
    return 0;
}

bool rvcCHwEncManager::HasNoConfigs() {
    std::lock_guard<std::mutex> hold(lock_);
    return configs_.empty();
}

void rvcCHwEncManager::ReleaseCores() {
    std::lock_guard<std::mutex> control(control_lock_);
    std::unique_lock<std::mutex> hold(lock_);
    ReleaseLocked(hold);
}

// Expects control_lock_ and a locked hold, and returns with hold locked. The lock is dropped
// around the worker calls because Run and OnDone take it, while control_lock_ keeps Start and
// StartCoreInit out meanwhile.
void rvcCHwEncManager::ReleaseLocked(std::unique_lock<std::mutex>& hold) {
    if (state_ == initialising) {
        // The initialise job uses the cores: let it finish before they go.
        hold.unlock();
        worker_.Wait();
        hold.lock();
    }
    // The state is read afresh, since OnDone may have settled it during the wait above. In the
    // created state no initialise job has run, so the cores are dropped without a release job.
    if (state_ == ready || state_ == init_failed) {
        hold.unlock();
        worker_.Post(this, &job_release_, 1);
        hold.lock();
    }
    // The cores are destroyed before Media Foundation is unloaded, as they may point to its
    // functions. Registered configurations are kept.
    entries_.clear();
    sessions_.clear();
    worker_.Stop();
    rvcHwEncStopMediaFoundation(platform_, &mf_loaded_);
    hardware_enabled_ = 1;
    state_ = idle;
    // Wakes threads in WaitWhileInitialising, whose condition also holds for idle.
    settled_.notify_all();
}

}  // namespace ns_codec
