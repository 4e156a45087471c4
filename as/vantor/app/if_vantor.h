// The host object's interface, as the host RPC interface and the main window
// drive it.
#pragma once

#include <cstdint>

class if_vantor_sink;

inline constexpr uint32_t iid_kqr_object = 0x10000;
inline constexpr uint32_t iid_if_vantor = 0x71000000;
inline constexpr uint32_t kqr_no_interface = 0xFFFFFFFF;

class iunknown {
public:
    virtual uint32_t add_ref() = 0;
    virtual uint32_t release() = 0;
    // 0 with a referenced interface in `out`, or 0xFFFFFFFF (out untouched).
    virtual uint32_t query(uint32_t iid, void** out) = 0;

protected:
    ~iunknown() = default;
};

class if_vantor : public iunknown {
public:
    virtual ~if_vantor() = default;
    virtual bool init(if_vantor_sink* sink) = 0;
    virtual bool uninit() = 0;
    virtual bool start_sharing(uint32_t flags) = 0;
    virtual bool stop_sharing() = 0;
    virtual bool post_flag(bool flag) = 0;
    virtual bool set_view_mode(int32_t mode) = 0;
    // The 36-byte in/out block (a shorter one is refused).
    virtual bool window_command(uint8_t* block, uint32_t length) = 0;
    virtual bool set_param(uint32_t key, const uint8_t* data, uint32_t length) = 0;
    virtual bool forward_data(uint32_t type, const uint8_t* data, uint32_t length) = 0;
};
