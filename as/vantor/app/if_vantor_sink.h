// The host's view of the meeting client's sink: data blocks and notifications.
// Answers: -9999 the meeting client is unreachable; 1 refused or not bound;
// anything else counts as accepted.
#pragma once

#include <cstdint>

inline constexpr int32_t sink_unreachable = -9999;
inline constexpr int32_t sink_refused = 1;

inline bool sink_accepted(int32_t result) {
    return result != sink_unreachable && result != sink_refused;
}

class if_vantor_sink {
public:
    virtual int32_t send_data(const uint8_t* data, uint32_t length) = 0;
    virtual int32_t notify(uint32_t code, uint32_t value, const uint8_t* data, uint32_t length) = 0;
    virtual ~if_vantor_sink() = default;
};

// Holds the meeting client's id, which every sink call carries first.
class vantor_client : public if_vantor_sink {
public:
    void set_client_id(uint32_t id) { client_id_ = id; }
    uint32_t client_id() const { return client_id_; }

protected:
    uint32_t client_id_ = 0;
};
