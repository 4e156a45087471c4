// Hardware H.264 encoding: the probe that finds the machine's encoder
// transforms (operating-system version, the Media Foundation platform, one
// vendor code per encoder core to make, driver versions that accept or refuse
// NVIDIA and AMD encoders) and the process-wide manager that owns the
// encoder cores, initialises them on its worker thread and hands them to the
// spatial layers of encode configurations that ask for hardware encoding
// (codec mode 2).
//
// The platform is an interface: production's (rvcProductionHwEncPlatform)
// answers the operating-system version from the machine model and looks the
// "mfplat" module up through compat::module; no such module exists on this
// system, so the probe fails and every layer encodes in software. Tests give
// the manager a scripted platform and cores.
//
// Threads: the manager's lock guards all of its state; its worker thread
// runs only the initialise and release jobs (taking the lock) and reports
// through OnDone, which takes the lock too, so jobs are posted and waited for
// with the lock released. Start, StartCoreInit and ReleaseCores are
// serialised by a control lock the worker never takes.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codec/util/result.h"
#include "codec/util/thread_sync.h"

namespace ns_codec {

// Vendor codes of the probe's list.
namespace hwvendor {
inline constexpr int32_t intel = 1, nvidia = 2, amd = 4;
}

class rvcCHwEncoderCore;

// One hardware encoder core (a Media Foundation encoder transform) as the
// manager drives it.
class rvcIHwEncCore {
public:
    virtual ~rvcIHwEncCore() = default;
    // After creation (the first preparation) and once every core exists.
    virtual ns_util::rvcResult OnPooled() = 0;
    virtual void OnPoolReady() = 0;
    // On the manager's worker thread.
    virtual ns_util::rvcResult Initialise() = 0;
    virtual void Release() = 0;
    virtual bool available() const = 0;
    virtual bool initialised() const = 0;
    // Set when the core starts serving another configuration or layer.
    virtual void SetReassigned(int32_t v) = 0;
    // The encoder a session drives (null for cores that only take part in
    // the manager's bookkeeping).
    virtual rvcCHwEncoderCore* EncoderCore() { return nullptr; }
};

// A display controller as the system's management service reports it.
struct rvcVideoControllerInfo {
    std::string name;
    std::string driver_version;
};

struct rvcHwDriverVersion {
    uint32_t v[4] = {0, 0, 0, 0};
    bool operator<(const rvcHwDriverVersion& o) const {
        for (int i = 0; i < 4; ++i)
            if (v[i] != o.v[i]) return v[i] < o.v[i];
        return false;
    }
};

class rvcIHwEncodePlatform {
public:
    virtual ~rvcIHwEncodePlatform() = default;
    // The workstation's major and minor version; false when it cannot be read.
    virtual bool WorkstationVersion(int32_t* major, int32_t* minor) = 0;
    // Loads the Media Foundation platform module with its six entry points:
    // 0, or 0xFF40FFF8 (nothing stays loaded).
    virtual ns_util::rvcResult LoadMediaFoundation() = 0;
    virtual bool StartupMediaFoundation() = 0;
    virtual void ShutdownMediaFoundation() = 0;
    virtual void UnloadMediaFoundation() = 0;
    // The hardware H.264 encoder transforms, one friendly name each (none
    // where the transform has no name); false when the enumeration fails.
    virtual bool EnumerateH264Encoders(std::vector<std::optional<std::string>>* names) = 0;
    // The display controllers (empty when they cannot be read).
    virtual std::vector<rvcVideoControllerInfo> VideoControllers() = 0;
    // A new encoder core of a vendor; null when it cannot be made.
    virtual std::unique_ptr<rvcIHwEncCore> CreateCore(int32_t vendor) = 0;
};

// The production platform (no hardware encoder on this system).
rvcIHwEncodePlatform* rvcProductionHwEncPlatform();

// --- the probe ---------------------------------------------------------------------
namespace hwcode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult old_windows = C(0xFF6AFFFF);
inline constexpr ns_util::rvcResult no_media_foundation = C(0xFF40FFF8);
inline constexpr ns_util::rvcResult no_enumeration = C(0xFE63FFCE);
inline constexpr ns_util::rvcResult no_friendly_name = C(0xFE5EFFCE);
inline constexpr ns_util::rvcResult start_failed = C(0xFF64FFF0);
inline constexpr ns_util::rvcResult init_not_ready = C(0xFECEFFF8);
inline constexpr ns_util::rvcResult assign_not_ready = C(0xFE5CFFF8);
inline constexpr ns_util::rvcResult assign_null = C(0xFE61FFBF);
inline constexpr ns_util::rvcResult assign_no_core = C(0xFE4BFFCE);
inline constexpr ns_util::rvcResult register_state = C(0xFCA2FFF8);
inline constexpr ns_util::rvcResult unregister_state = C(0xFC95FFF8);
}  // namespace hwcode

// 0 when the version is above 6 or exactly 6.3, else (and when unreadable) old_windows.
ns_util::rvcResult rvcHwEncCheckWindowsVersion(rvcIHwEncodePlatform* platform);
// Loads (when *loaded is false) and starts Media Foundation: 1 when started.
int32_t rvcHwEncStartMediaFoundation(rvcIHwEncodePlatform* platform, bool* loaded);
void rvcHwEncStopMediaFoundation(rvcIHwEncodePlatform* platform, bool* loaded);
// The vendor codes, one per encoder core to make: Intel twice, NVIDIA twice,
// AMD once or twice, each when accepted.
ns_util::rvcResult rvcHwEncEnumerateEncoders(rvcIHwEncodePlatform* platform, std::vector<int32_t>* list);
// The driver version of the last controller of a vendor ("AMD", "Intel",
// "Nvidia"); 0.0.0.0 when none reports one.
rvcHwDriverVersion rvcHwEncQueryDriverVersion(rvcIHwEncodePlatform* platform, const char* vendor_word);
// "27.21.14.6133" -> 27, 21, 14, 6133: digits build the current number, any
// other character moves to the next; after the fourth the text is not read.
rvcHwDriverVersion rvcParseDriverVersion(const std::string& text);

// --- the manager -------------------------------------------------------------------

// An encode session the manager knows: its configuration, key, layer and
// configuration kind, picture size and the tick of its last use (40 bytes).
struct rvcHwEncSessionRecord {
    const void* config = nullptr;
    int32_t key = 0;
    int32_t layer = 0;
    int32_t kind = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t tick = 0;
    int32_t core = -1;
    int32_t marked = 0;
};
static_assert(sizeof(rvcHwEncSessionRecord) == 40);

// What a layer asks of SelectCores.
struct rvcHwEncCoreRequest {
    int32_t width = 0;
    int32_t height = 0;
    int32_t kind = 0;
    int32_t layer = 0;
};

class rvcCHwEncManager : public ns_util::rvcIAsyncThreadRoutine {
public:
    static constexpr int32_t kLayers = 5;
    enum State : int32_t { idle = 0, created = 1, failed = 2, initialising = 3, ready = 4, init_failed = 5 };
    using Slots = std::array<rvcIHwEncCore*, kLayers>;

    explicit rvcCHwEncManager(rvcIHwEncodePlatform* platform);
    ~rvcCHwEncManager() override;
    rvcCHwEncManager(const rvcCHwEncManager&) = delete;
    rvcCHwEncManager& operator=(const rvcCHwEncManager&) = delete;
    // The process-wide manager over the production platform.
    static rvcCHwEncManager& Instance();

    // From idle: probe and make the cores (state 1), else state 2 and start_failed.
    ns_util::rvcResult Start();
    // From state 1: state 3 and the initialise job posted without waiting.
    ns_util::rvcResult StartCoreInit();
    // Returns once no initialisation is running (at once when none is).
    void WaitWhileInitialising();
    bool IsAvailable();
    bool IsReady();
    int32_t state();
    // Hands cores to the top hardware layers (codec mode 2) of a configuration.
    ns_util::rvcResult AssignCores(Slots* slots, const void* config, const int32_t layer_modes[kLayers]);
    ns_util::rvcResult RegisterConfig(const void* config, int32_t value);
    ns_util::rvcResult UnregisterConfig(const void* config);
    void RemoveSession(const void* config);
    // Releases every core and returns to idle; an initialisation that is
    // running is waited for first (its job uses the cores).
    void ReleaseCores();
    // The slot of a spatial layer id in the session records: ids 0 and 1 share
    // slot 0, 2 and 3 slot 1, 4 and 5 slot 2; any other id -1.
    static int32_t GetLayerSlot(int32_t layer_id) { return layer_id >= 0 && layer_id <= 5 ? layer_id / 2 : -1; }
    void GetMinimumSize(int32_t* width, int32_t* height) const {
        *width = 320;
        *height = 240;
    }
    bool HasNoConfigs();
    int32_t core_count();
    int32_t layers_per_config();
    bool hardware_enabled();
    // The hardware-enabled word, read under the lock.
    bool HardwareEncodeAvailable() { return hardware_enabled(); }

    // Session table: kept in descending order of size (a record goes before
    // the first that is smaller in both sides); false when 16 are held.
    bool AddSession(const rvcHwEncSessionRecord& record);
    int32_t session_count();
    rvcHwEncSessionRecord session(int32_t i);

    // Picks an entry for each request (out[i] = entry index, -1 none) by
    // cost: the key's own entry of the same layer and size first, then the
    // cheapest free entry, then the key's entries of the same size, any
    // other, another layer (the longest unused first among equals).
    void SelectCores(const rvcHwEncCoreRequest* requests, int32_t count, int32_t* out, int32_t key);
    // Records that an entry now serves a configuration's request under a key
    // (in use, its size, kind, layer and the tick of this use).
    void NoteCoreUse(int32_t index, const void* config, int32_t key, const rvcHwEncCoreRequest& request,
                     uint32_t tick);
    bool core_selected(int32_t index);

    int32_t Run(void* argument) override;
    void OnDone(void* argument, int32_t result) override;

private:
    struct Entry {
        std::unique_ptr<rvcIHwEncCore> core;
        const void* config = nullptr;
        int32_t selected = 0;
        int32_t in_use = 0;
        // The request it served last (width 0: never had a size), its key
        // and the tick of that use.
        rvcHwEncCoreRequest last;
        int32_t key = 0;
        uint32_t used_tick = 0;
    };
    void ReleaseLocked(std::unique_lock<std::mutex>& hold);

    rvcIHwEncodePlatform* platform_;
    // Serialises Start, StartCoreInit and ReleaseCores (the worker never takes it).
    std::mutex control_lock_;
    std::mutex lock_;
    std::condition_variable settled_;  // the state left `initialising`
    std::vector<Entry> entries_;
    int32_t layers_per_config_ = 1;
    int32_t state_ = idle;
    std::map<const void*, int32_t> configs_;
    std::vector<rvcHwEncSessionRecord> sessions_;
    int32_t hardware_enabled_ = 1;
    bool mf_loaded_ = false;
    ns_util::rvcCAsyncThread worker_;
    int32_t job_init_ = 1;
    int32_t job_release_ = 0;
};

}  // namespace ns_codec
