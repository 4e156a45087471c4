#include "tp/h/in_order_queue.h"

#include "common/platform/util/h/msg_db.h"

namespace kpl {

in_order_queue_t::~in_order_queue_t() { clear(); }

void in_order_queue_t::release_out() {
    for (msg_db_t* c : out_) msg_db_t::release(c);
    out_.clear();
}

void in_order_queue_t::clear() {
    release_out();
    for (node_t& n : held_) msg_db_t::release(n.chain);
    held_.clear();
}

void in_order_queue_t::restart(uint16_t seq) { expected_ = end_ = seq; }

void in_order_queue_t::move_out(node_t& n) {
    if (n.chain) out_.push_back(n.chain);
    n.chain = nullptr;
}

void in_order_queue_t::drain(bool forced) {
    if (forced && !held_.empty()) expected_ = held_.front().seq;
    while (!held_.empty() && held_.front().seq == expected_ && out_.size() < max_release) {
        move_out(held_.front());
        ++expected_;
        held_.pop_front();
    }
    if (held_.empty()) end_ = expected_;
}

void in_order_queue_t::drain_all() {
    while (!held_.empty() && out_.size() < max_release) {
        move_out(held_.front());
        expected_ = held_.front().seq;
        held_.pop_front();
    }
    ++expected_;
    if (held_.empty()) end_ = expected_;
}

int in_order_queue_t::insert(uint16_t seq, msg_db_t* packet, uint8_t& deliver_now, uint16_t& released_count,
                             msg_db_t* const*& released, bool flush_all) {
    release_out();
    deliver_now = hold;
    released_count = 0;
    released = nullptr;
    if (seq == expected_) {
        if (packet) deliver_now = deliver;
        if (end_ == expected_) ++end_;
        ++expected_;
        drain(false);
    } else {
        if (after(seq, end_) || (seq == end_ && held_.empty())) {
            held_.push_back({seq, packet ? msg_db_t::duplicate(packet) : nullptr});
            end_ = seq;
        } else {
            // Behind the delivery point: refused.
            if (!after(seq, expected_)) return 0;
            msg_db_t* copy = packet ? msg_db_t::duplicate(packet) : nullptr;
            if (held_.empty() || after(held_.front().seq, seq)) {
                held_.push_front({seq, copy});
            } else {
                auto it = held_.end();
                do {
                    --it;
                } while (it != held_.begin() && after(it->seq, seq));
                if (it->seq == seq) {
                    // A repeat of a held packet replaces the held copy.
                    msg_db_t::release(it->chain);
                    it->chain = copy;
                } else {
                    held_.insert(std::next(it), {seq, copy});
                }
            }
        }
        if (flush_all)
            drain_all();
        else
            drain(held_.size() > max_release);
    }
    released_count = static_cast<uint16_t>(out_.size());
    if (released_count != 0) released = out_.data();
    return 0;
}

void in_order_queue_t::stop_waiting(uint16_t seq, bool append) {
    if (seq == expected_) {
        if (end_ == expected_) ++end_;
        ++expected_;
        return;
    }
    if (!after(seq, expected_)) return;
    if (append && (held_.empty() || at_or_after(seq, held_.back().seq))) {
        if (!held_.empty() && held_.back().seq == seq) return;  // already held or already given up
        held_.push_back({seq, nullptr});
        end_ = seq;
        return;
    }
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->seq == seq) return;
        if (after(it->seq, seq)) {
            held_.insert(it, {seq, nullptr});
            return;
        }
    }
}

}  // namespace kpl
