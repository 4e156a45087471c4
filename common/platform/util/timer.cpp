#include "common/platform/util/h/timer.h"
#include "common/platform/util/h/result.h"

#include <algorithm>
#include <new>
#include <vector>

#include "common/platform/util/h/allocator.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace kpl {

struct timer_node_t {
    timer_node_t* next = nullptr;
    bool cancelled = false;
    bool deposit = false;
    timer_it* timer = nullptr;
};

namespace {

timer_node_t* make_node(timer_it* t) {
    void* mem = kpl_allocator_t::instance()->allocate(sizeof(timer_node_t));
    if (!mem) return nullptr;
    auto* n = new (mem) timer_node_t();
    n->timer = t;
    n->deposit = t->is_deposit();
    return n;
}

// Blocks of a size class are interchangeable between allocator instances,
// so a node may go back to whichever default allocator exists now.
void free_node(timer_node_t* n) {
    n->~timer_node_t();
    kpl_allocator_t::instance()->free(n, sizeof(timer_node_t));
}

constexpr uint32_t digit_mask = 63;
constexpr uint32_t wheel_span = 1u << 24;  // four 6-bit digits

}  // namespace

// ------------------------------------------------------------ timer_record_t

void timer_record_t::set_ticks(uint32_t t) {
    ticks = t & (wheel_span - 1);
    for (uint32_t l = 0; l < timer_levels; ++l) digit[l] = static_cast<uint8_t>((ticks >> (6 * l)) & digit_mask);
}

void timer_record_t::from_digits() {
    ticks = 0;
    for (uint32_t l = 0; l < timer_levels; ++l) ticks |= static_cast<uint32_t>(digit[l]) << (6 * l);
}

uint32_t round_timer_interval(uint32_t ms, bool round_down) {
    if (ms < 640 || ms % 640 == 0) return ms;
    const uint32_t down = ms - ms % 640;
    return round_down ? down : down + 640;
}

// ------------------------------------------------------------------ timer_it

// Only remembers the owner: the wheel's count is single-threaded, so the timer
// takes its reference on the wheel in set(), on the owning thread, never here
// (a timer may be built on another thread, e.g. a socket built on the network
// thread with a connect timer of its owner's thread).
timer_it::timer_it(uint32_t timer_id, thread_wrapper_t* owner) : timer_id_(timer_id), owner_(owner) {}

timer_it::~timer_it() {
    if (node_) {
        node_->cancelled = true;
        node_ = nullptr;
    }
}

int timer_it::set(timer_sink_it* s, uint32_t interval_ms, uint32_t repeat_count, bool precise) {
    if (!precise && interval_ms >= 640) interval_ms -= interval_ms % 640;
    if (!owner_) {
        owner_ = thread_wrapper_t::current();
        if (!owner_) return rc::not_available;
    }
    if (!owner_->timers_enabled()) return rc::wrong_state;
    if (!queue_) queue_.reset(owner_->timer_queue());
    if (!queue_) return rc::not_available;
    int r = !s                                   ? rc::bad_argument
            : interval_ms > timer_max_interval_ms ? rc::exhausted
            : node_                               ? rc::already_present
                                                  : rc::ok;
    if (r == rc::ok) {
        repeat_count_ = repeat_count;
        interval_ticks_ = std::max(interval_ms, timer_tick_ms) / timer_tick_ms;
        record_.set_ticks(std::min<uint32_t>(interval_ticks_, 165150710));
        r = queue_->add(this, record_, precise);
    }
    if (r == rc::ok)
        store_sink(s);
    else if (!node_)
        queue_.reset();  // held only while armed
    return r;
}

int timer_it::cancel() {
    if (!node_) return rc::not_available;
    node_->cancelled = true;
    node_ = nullptr;
    clear_sink();
    // The wheel is held only while armed, so that a timer destroyed on another
    // thread after its owner cancelled it leaves the wheel's count alone.
    queue_.reset();
    return 0;
}

void timer_it::detach() {
    if (node_) node_->cancelled = true;
    node_ = nullptr;
    owner_ = nullptr;
    queue_.reset();
}

timer_elem_ref_sink_t::~timer_elem_ref_sink_t() {
    sink_ = nullptr;
    sink_ref_.reset();
}

void timer_elem_ref_sink_t::store_sink(timer_sink_it* s) {
    sink_ = s;
    sink_ref_.reset(query_ref_count(s));
}

void timer_elem_ref_sink_t::clear_sink() {
    sink_ = nullptr;
    sink_ref_.reset();
}

timer_deposit_t* timer_deposit_t::create(uint32_t timer_id, thread_wrapper_t* owner) {
    return new (std::nothrow) timer_deposit_t(timer_id, owner);
}

int timer_deposit_t::set(timer_sink_it* s, uint32_t interval_ms, uint32_t repeat_count, bool precise) {
    if (repeat_count == 0) return rc::wrong_state;  // it would never end, so never be deleted
    return timer_elem_t::set(s, interval_ms, repeat_count, precise);
}

timer_deposit_ref_sink_t* timer_deposit_ref_sink_t::create(uint32_t timer_id, thread_wrapper_t* owner) {
    return new (std::nothrow) timer_deposit_ref_sink_t(timer_id, owner);
}

int timer_deposit_ref_sink_t::set(timer_sink_it* s, uint32_t interval_ms, uint32_t repeat_count, bool precise) {
    if (repeat_count == 0) return rc::wrong_state;
    return timer_elem_ref_sink_t::set(s, interval_ms, repeat_count, precise);
}

// ------------------------------------------------------------- timer_queue_t

timer_queue_t::timer_queue_t(timer_queue_sink_it* owner) : owner_(owner) {}

timer_queue_t::~timer_queue_t() {
    for (auto& level : wheel_)
        for (auto& b : level) free_list(std::exchange(b.head, nullptr));
    free_list(std::exchange(due_now_.head, nullptr));
}

void timer_queue_t::drop_node(timer_node_t* n) {
    // Only a deposit node's timer is read here: a cancelled node of an
    // ordinary timer may name a timer that no longer exists.
    timer_it* t = n->deposit ? n->timer : nullptr;
    free_node(n);
    if (t && --t->deposit_nodes_ == 0 && !t->is_armed()) t->dispose();
}

void timer_queue_t::free_list(timer_node_t* n) {
    while (n) {
        timer_node_t* next = n->next;
        if (!n->cancelled && n->timer && n->timer->node_ == n) n->timer->node_ = nullptr;
        drop_node(n);
        n = next;
    }
}

void timer_queue_t::shutdown() {
    ref_auto_ptr<timer_queue_t> self(this);
    owner_ = nullptr;
    // Deposit timers are collected first and deleted after the walk: one may
    // have a cancelled node and a live one, and deleting it may run a sink's
    // destructor.
    std::vector<timer_it*> gone;
    auto detach_all = [&gone](bucket_t& b) {
        for (timer_node_t* n = b.head; n; n = n->next) {
            timer_it* t = n->timer;
            if (!t) continue;
            if (n->deposit) {
                if (t->node_ == n) t->node_ = nullptr;
                n->cancelled = true;
                n->timer = nullptr;
                if (--t->deposit_nodes_ == 0) gone.push_back(t);
            } else if (!n->cancelled) {
                n->cancelled = true;
                t->node_ = nullptr;
                t->owner_ = nullptr;
                t->queue_.reset();
            }
        }
    };
    for (auto& level : wheel_)
        for (auto& b : level) detach_all(b);
    detach_all(due_now_);
    for (timer_it* t : gone) t->dispose();
}

void timer_queue_t::append(bucket_t& b, timer_it* t) {
    timer_node_t* n = make_node(t);
    if (!n) return;
    t->node_ = n;
    if (n->deposit) ++t->deposit_nodes_;
    if (b.tail)
        b.tail->next = n;
    else
        b.head = n;
    b.tail = n;
}

int timer_queue_t::add(timer_it* timer, timer_record_t record, bool precise) {
    if (!timer) return 6;
    if (!started_ && owner_) {
        started_ = true;
        start_time_ = current_ticks();
        owner_->on_timer_queue_started();
    }
    const uint8_t* cur = current_.digit;
    const uint8_t* d = record.digit;
    uint32_t t = record.ticks;
    if (precise) {
        // Count from the current position of the levels below the timer's
        // level. When that carries the timer into a higher level, count from
        // below that level instead, or the timer would fire early.
        auto highest = [](uint32_t v) {
            int l = -1;
            for (int k = 0; k < static_cast<int>(timer_levels); ++k)
                if ((v >> (6 * k)) & digit_mask) l = k;
            return l;
        };
        auto below = [&](int level) {
            uint32_t v = 0;
            for (int k = 0; k < level; ++k) v |= static_cast<uint32_t>(cur[k]) << (6 * k);
            return v;
        };
        const uint32_t base = record.ticks;
        int level = highest(base);
        if (level > 0) {
            t = base + below(level);
            for (int h = highest(t); h > level && h < static_cast<int>(timer_levels); h = highest(t)) {
                level = h;
                t = base + below(level);
            }
        }
    } else {
        if (d[1]) {
            if (cur[0] >= 32) t += 64;
        } else if (d[2]) {
            if (cur[1] >= 32)
                t += 4096;
            else if (cur[0] >= 32)
                t += 64;
        } else if (d[3]) {
            if (cur[2] >= 32) t += 0x40000;
        }
    }
    record.set_ticks(t);
    if (!fine_) {
        fine_ = true;
        ticks_per_step_ = 1;
        ms_per_step_ = timer_tick_ms;
        if (owner_) owner_->on_timer_step(ms_per_step_, ms_per_step_, 0);
    }
    timer->record_ = record;
    for (int l = timer_levels - 1; l >= 0; --l) {
        if (record.digit[l]) {
            append(wheel_[l][(cur[l] + record.digit[l]) & digit_mask], timer);
            return 0;
        }
    }
    append(due_now_, timer);
    return 0;
}

void timer_queue_t::advance(uint32_t n) {
    ref_auto_ptr<timer_queue_t> self(this);
    process(timer_levels, due_now_);

    timer_record_t& c = current_;
    c.changed = n > 0 ? 1 : 0;
    uint32_t carry = n;
    for (uint32_t l = 0; l < timer_levels && carry; ++l) {
        const uint32_t v = c.digit[l] + carry;
        c.digit[l] = static_cast<uint8_t>(v & digit_mask);
        carry = v >> 6;
        if (carry && l + 1 < timer_levels) c.changed |= static_cast<uint8_t>(1u << (l + 1));
    }
    c.from_digits();
    for (uint32_t l = 0; l < timer_levels; ++l)
        if (c.changed & (1u << l)) process(l, wheel_[l][c.digit[l]]);
}

uint32_t timer_queue_t::ticks_to_next_due() const {
    if (due_now_.head) return 0;
    uint32_t best = timer_never_due;
    uint32_t lower = 0;  // the position of the levels below this one
    uint32_t span = 1;   // ticks per bucket of this level
    for (uint32_t l = 0; l < timer_levels; ++l) {
        // Bucket (index + j) of level l is processed when level l has moved
        // on j times: first when the levels below wrap, then every span.
        for (uint32_t j = 1; j <= timer_buckets; ++j) {
            if (!wheel_[l][(current_.digit[l] + j) & digit_mask].head) continue;
            best = std::min(best, (span - lower) + (j - 1) * span);
            break;
        }
        lower += current_.digit[l] * span;
        span *= timer_buckets;
    }
    return best;
}

void timer_queue_t::process(uint32_t level, bucket_t& b) {
    switch (level) {
        case 0: timer_processor_t<10>::run(b, *this); break;
        case 1: timer_processor_t<0>::run(b, *this); break;
        case 2: timer_processor_t<1>::run(b, *this); break;
        case 3: timer_processor_t<2>::run(b, *this); break;
        default: timer_processor_t<3>::run(b, *this); break;
    }
}

template <uint32_t N>
void timer_processor_t<N>::run(timer_bucket_t& b, timer_queue_t& q) {
    timer_node_t* n = std::exchange(b.head, nullptr);
    b.tail = nullptr;
    while (n) {
        timer_node_t* next = n->next;
        n->next = nullptr;
        if (n->cancelled || !n->timer) {
            timer_queue_t::drop_node(n);
            n = next;
            continue;
        }
        timer_it* t = n->timer;
        if constexpr (level > 0 && level < timer_levels) {
            bool lower = false;
            for (uint32_t l = 0; l < level; ++l) lower = lower || t->record_.digit[l] != 0;
            if (lower) {
                // Cascade: wait the rest at a lower level.
                timer_record_t rec = t->record_;
                rec.digit[level] = 0;
                rec.from_digits();
                t->node_ = nullptr;
                q.add(t, rec, true);
                timer_queue_t::drop_node(n);
                n = next;
                continue;
            }
        }
        q.fire(n, level == timer_levels);
        n = next;
    }
}

template class timer_processor_t<10>;
template class timer_processor_t<0>;
template class timer_processor_t<1>;
template class timer_processor_t<2>;
template class timer_processor_t<3>;

void timer_queue_t::fire(timer_node_t* n, bool once) {
    timer_it* t = n->timer;
    timer_sink_it* s = t->sink();
    if (!s) {
        if (t->node_ == n) t->node_ = nullptr;
        drop_node(n);
        return;
    }
    if (once || t->repeat_count_ == 1) t->detach();
    s->timer_work(t);
    if (n->cancelled) {
        // One-shot, or cancelled (or deleted) by the callback. A deposit
        // timer belongs to the wheel alone, unless the callback re-armed it.
        drop_node(n);
        return;
    }
    if (t->repeat_count_ != 0) --t->repeat_count_;
    timer_record_t rec;
    rec.set_ticks(t->interval_ticks_);
    t->node_ = nullptr;
    add(t, rec, true);
    drop_node(n);
}

uint32_t timer_queue_t::live_in_bucket(uint32_t level, uint32_t bucket) const {
    uint32_t k = 0;
    for (const timer_node_t* n = wheel_[level][bucket & digit_mask].head; n; n = n->next) k += !n->cancelled;
    return k;
}

uint32_t timer_queue_t::due_now_count() const {
    uint32_t k = 0;
    for (const timer_node_t* n = due_now_.head; n; n = n->next) k += !n->cancelled;
    return k;
}

}  // namespace kpl
