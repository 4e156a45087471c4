// Host messages: a code and an optional reference-counted parameter block,
// delivered to a vn_msg_sink on a base-runtime thread. The host object and
// the receiver servers both send them, so they live with the servers.
#pragma once

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/ref_count.h"

#include <cstdint>
#include <memory>

// A reference-counted parameter block (count 0 after construction).
class vn_msg_info : public kpl::ref_count_t<kpl::null_lock> {
public:
    vn_msg_info() = default;
    ~vn_msg_info() override = default;
    // The block's bytes (null for a plain block).
    virtual const uint8_t* data() const { return nullptr; }
    virtual uint32_t size() const { return 0; }
};

// A block holding a copy of 8 bytes: a 32-bit value followed by a zero word.
class vn_msg_info_buf final : public vn_msg_info {
public:
    explicit vn_msg_info_buf(const void* value_address);
    // The 32-bit value followed by a zero word.
    static kpl::ref_auto_ptr<vn_msg_info> of_value(uint32_t value);

    const uint8_t* data() const override { return buffer_.get(); }
    uint32_t size() const override { return 8; }
    uint32_t value() const;

private:
    std::unique_ptr<uint8_t[]> buffer_;
};

// The by-value carrier: a code and a counted reference to a block.
class vn_msg_param {
public:
    vn_msg_param(uint32_t code, vn_msg_info* block) : code_(code), block_(block) {}
    vn_msg_param(const vn_msg_param&) = default;
    vn_msg_param& operator=(const vn_msg_param&) = default;
    virtual ~vn_msg_param() = default;

    virtual uint32_t code() const { return code_; }
    virtual vn_msg_info* block() const { return block_.get(); }

private:
    uint32_t code_;
    kpl::ref_auto_ptr<vn_msg_info> block_;
};

class vn_msg_sink {
public:
    virtual void on_message(const vn_msg_param& param) = 0;

protected:
    ~vn_msg_sink() = default;
};

// The base-runtime message that delivers a parameter to its sink.
class vn_msg final : public kpl::msg_it {
public:
    vn_msg(const vn_msg_param& param, vn_msg_sink* target) : kpl::msg_it(0, 0), param_(param), target_(target) {}
    // `keep_alive` (the object behind the target, or null) is retained until
    // the message goes, delivered or not: a target that may be released
    // while the message waits in a queue.
    vn_msg(const vn_msg_param& param, vn_msg_sink* target, kpl::ref_count_it* keep_alive)
        : kpl::msg_it(0, 0), param_(param), target_(target), keep_alive_(keep_alive) {}

    void on_message() override {
        if (target_) target_->on_message(param_);
    }
    // Deletes the message (a host message is never reported as late).
    void release() override { delete this; }
    void on_expired() override {}
    void* query(uint64_t) override { return nullptr; }

    const vn_msg_param& param() const { return param_; }

private:
    vn_msg_param param_;
    vn_msg_sink* target_;
    kpl::ref_auto_ptr<kpl::ref_count_it> keep_alive_;
};
