/*
 * Puts packets with 16-bit sequence numbers back in order. It works in two ways: insert and
 * stop_waiting use the sorted list held_, while the ring_ methods use a fixed array indexed by the
 * number modulo ring_size. In both, deliver_now tells the caller to deliver the packet just passed
 * in, and released lists held packets that follow it. Those chains belong to the queue and stay
 * valid until the next insert, ring_insert or clear, because out_ is released there.
 */
#include "tp/h/in_order_queue.h"

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"

namespace kpl {

in_order_queue_t::~in_order_queue_t() { clear(); }

void in_order_queue_t::release_out() {
    for (msg_db_t* c : out_) msg_db_t::release(c);
    out_.clear();
}

void in_order_queue_t::clear() {
    release_out();
    for (ring_entry_t& e : ring_) {
        msg_db_t::release(e.chain);
        e = ring_entry_t{};
    }
    for (node_t& n : held_) msg_db_t::release(n.chain);
    held_.clear();
}

// Moves the positions of both modes but leaves stored packets where they are; emptying is the work
// of clear().
void in_order_queue_t::restart(uint16_t seq) {
    expected_ = end_ = ring_base_ = seq;
    ring_head_ = ring_tail_ = seq % ring_size;
}

// A node without a chain stands for a number given up: it is passed over in sequence but adds
// nothing to out_.
void in_order_queue_t::move_out(node_t& n) {
    if (n.chain) out_.push_back(n.chain);
    n.chain = nullptr;
}

void in_order_queue_t::drain(bool forced) {
    // A forced drain gives up the gap. With expected_ at 5 and 7, 8 and 10 held, it jumps to 7,
    // releases 7 and 8, and then waits for 9.
    if (forced && !held_.empty()) expected_ = held_.front().seq;
    while (!held_.empty() && held_.front().seq == expected_ && out_.size() < max_release) {
        move_out(held_.front());
        ++expected_;
        held_.pop_front();
    }
    if (held_.empty()) end_ = expected_;
}

// Releases held packets across gaps, up to max_release. With 7 and 9 held, both go out and
// expected_ ends at 10, one past the last number released.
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
    // The awaited packet is not copied, as the caller delivers it directly. With expected_ at 5
    // and 6, 7 and 9 held, inserting 5 releases 6 and 7 and leaves 9 waiting for 8.
    if (seq == expected_) {
        if (packet) deliver_now = deliver;
        if (end_ == expected_) ++end_;
        ++expected_;
        drain(false);
    } else {
        if (after(seq, end_) || (seq == end_ && held_.empty())) {
            // The queue stores its own duplicate, so the caller's packet is not kept.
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
                // Walks back from the newest node to the last one not after seq. The front was
                // checked above, so such a node exists: with 7, 9 and 12 held, 10 stops at 9 and
                // goes in before 12.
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
        // Without flush_all, a gap is given up only when more than max_release nodes are held.
        if (flush_all)
            drain_all();
        else
            drain(held_.size() > max_release);
    }
    released_count = static_cast<uint16_t>(out_.size());
    if (released_count != 0) released = out_.data();
    return 0;
}

// Gives up a missing number. With expected_ at 5 and 6 and 8 held, giving up 7 puts an empty node
// between them, so inserting 5 can release both. Without append, a number past the last held one
// is ignored. Nothing is released here.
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

// ---------------------------------------------------------------- ring mode

void in_order_queue_t::ring_advance() {
    ring_head_ = static_cast<uint16_t>((ring_head_ + 1) % ring_size);
    ++ring_base_;
}

bool in_order_queue_t::ring_in_range(uint16_t i) const {
    // Compares distances from the head, so wrapping is allowed for. If ring_size were 8, with head
    // 6 and tail 1, slot 0 is 2 away and within the tail's 3, while slot 3 is 5 away and outside.
    return (i + ring_size - ring_head_) % ring_size <= (ring_tail_ + ring_size - ring_head_) % ring_size;
}

void in_order_queue_t::ring_store(uint16_t i, uint16_t seq, msg_db_t* packet) {
    ring_entry_t& e = ring_[i];
    msg_db_t::release(e.chain);
    e.seq = seq;
    e.chain = packet ? msg_db_t::duplicate(packet) : nullptr;
    // Set even without a packet, so the slot counts as arrived and does not block the drain.
    e.present = true;
}

void in_order_queue_t::ring_drain(bool moved) {
    const uint16_t start = ring_head_;
    while (ring_[ring_head_].present && ring_head_ != ring_tail_ && out_.size() < max_release) {
        ring_entry_t& e = ring_[ring_head_];
        if (e.chain) out_.push_back(e.chain);
        e.chain = nullptr;
        e.present = false;
        ring_advance();
    }
    // Equal head and tail mean an empty ring, so the loop stops short of the tail and its slot is
    // handled here. The moved flag says that the caller has already advanced the head.
    if ((moved || ring_head_ != start) && ring_head_ == ring_tail_) {
        ring_entry_t& t = ring_[ring_tail_];
        if (t.present && out_.size() < max_release) {
            if (t.chain) out_.push_back(t.chain);
            t.chain = nullptr;
            t.present = false;
        }
        ring_advance();
        ring_tail_ = ring_head_;
    }
}

int in_order_queue_t::ring_insert(uint16_t seq, msg_db_t* packet, uint8_t& deliver_now, uint16_t& released_count,
                                  msg_db_t* const*& released) {
    release_out();
    deliver_now = hold;
    released_count = 0;
    released = nullptr;
    // Unsigned subtraction handles the wrap: base 65534 and number 2 give 4, while a number one
    // behind the base gives 65535 and is refused.
    const uint16_t ahead = static_cast<uint16_t>(seq - ring_base_);
    if (ahead >= 0x8000) return 0;  // behind the head, or too far ahead to tell
    const uint32_t now = current_ticks();
    if (ring_tick_ == 0) ring_tick_ = now;
    const uint16_t i = seq % ring_size;
    if (ring_head_ == ring_tail_) {
        if (i == ring_head_) {
            deliver_now = deliver;
            ring_advance();
            ring_tail_ = ring_head_;
            ring_tick_ = now;
        } else {
            ring_store(i, seq, packet);
            ring_tail_ = i;
        }
    } else if (i == ring_head_) {
        if (seq == ring_base_) {
            deliver_now = deliver;
        } else {
            // The number is a whole turn ahead and needs the head's own slot. With a ring_size of
            // 8 and base 10, number 18 lands there, 10 is given up, and the window becomes 11 to
            // 18.
            ring_store(i, seq, packet);
            ring_tail_ = i;
        }
        ring_advance();
        ring_drain(true);
        ring_tick_ = now;
    } else if (ahead >= ring_size) {
        ring_advance();
        ring_drain(true);
        ring_tick_ = now;
        if (ring_[i].present) {
            // The slot is still occupied, so the head jumps to it and drains from there before the
            // new packet is stored over it.
            ring_head_ = i;
            ring_base_ = static_cast<uint16_t>(ring_[i].seq);
            ring_drain(false);
        }
        ring_store(i, seq, packet);
        ring_tail_ = i;
    } else {
        ring_store(i, seq, packet);
        if (!ring_in_range(i)) ring_tail_ = i;
    }
    released_count = static_cast<uint16_t>(out_.size());
    if (released_count != 0) released = out_.data();
    if (!packet) deliver_now = hold;
    return 0;
}

void in_order_queue_t::ring_stop_waiting(uint16_t seq) {
    const uint16_t i = seq % ring_size;
    ring_entry_t& e = ring_[i];
    msg_db_t::release(e.chain);
    e.chain = nullptr;
    e.present = false;
    if (i == ring_head_) ring_advance();
}

// Stretches the window to take in seq without marking its slot as present.
void in_order_queue_t::ring_extend(uint16_t seq) {
    const uint16_t i = seq % ring_size;
    if (!ring_in_range(i)) ring_tail_ = i;
}

}  // namespace kpl
