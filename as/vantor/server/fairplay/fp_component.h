// The FairPlay component: answers the two fp-setup requests, unwraps the
// 72-byte wrapped stream keys and decrypts and unpacks mirroring packets.
// The receiver reaches it only through this table of operations, so that a
// genuine component can take the place of the stand-in that ships with it.
//
// Thread: a context belongs to one session; set-up and unwrap run on the
// control connection's thread, the mirror payload on the media thread after
// set-up has finished (never both at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class aes_schedule;
struct fp_context;

struct fp_component {
    // A new context, or null when out of memory.
    fp_context* (*fp_context_init)();
    void (*fp_context_free)(fp_context* context);

    // One fp-setup request (16 or 164 bytes). On success writes the answer
    // (142 or 32 bytes) and its length; `*reply_len` holds the capacity on
    // entry. False: no answer.
    bool (*fp_setup_step)(fp_context* context, const uint8_t* request, size_t length, uint8_t* reply,
                          size_t* reply_len);

    // A 72-byte wrapped key into a newly allocated (malloc) plain key and its
    // length; false on failure (nothing allocated).
    bool (*unwrap_key)(fp_context* context, const uint8_t* wrapped, size_t length, uint8_t** key, size_t* key_length);

    // One mirroring packet: the 128-byte header followed by `payload_size`
    // bytes (decrypted in place when encrypted). The stream's AES-128
    // counter mode runs on from packet to packet through state the receiver
    // keeps for the stream and hands in each time: the key `schedule`, the
    // stream's `iv`, the 32-byte `counter_state` and the two counter offsets
    // (`offset_a`, `offset_b`), all zero when the stream starts. Writes the
    // access unit's bytes at `out`; `*out_capacity_io` holds the free space
    // on entry and the bytes written on return; `*frame_ready_out` tells
    // whether a complete access unit now ends at the written bytes. 0 on
    // success.
    int (*fp_decrypt_mirror_payload)(fp_context* context, const aes_schedule* schedule, uint8_t* counter_state,
                                     const uint8_t* iv, uint32_t* offset_a, uint32_t* offset_b, uint8_t* packet,
                                     size_t payload_size, uint8_t* out, size_t* out_capacity_io, bool* frame_ready_out);
};

// The component the receiver uses: the stand-in of this project.
const fp_component& fp_default_component();

// Owns one context of a component.
class fp_context_ptr {
public:
    fp_context_ptr() = default;
    explicit fp_context_ptr(const fp_component& component)
        : component_(&component), context_(component.fp_context_init()) {}
    ~fp_context_ptr() { reset(); }
    fp_context_ptr(const fp_context_ptr&) = delete;
    fp_context_ptr& operator=(const fp_context_ptr&) = delete;

    fp_context* get() const { return context_; }
    explicit operator bool() const { return context_ != nullptr; }
    // A fresh context of the same component; false when none could be made.
    bool reinit() {
        reset();
        if (component_) context_ = component_->fp_context_init();
        return context_ != nullptr;
    }

private:
    void reset() {
        if (context_) component_->fp_context_free(context_);
        context_ = nullptr;
    }
    const fp_component* component_ = nullptr;
    fp_context* context_ = nullptr;
};
