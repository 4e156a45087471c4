#include "tp/h/link_monitors.h"

#include <mutex>

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/async_socket.h"

namespace kpl {

namespace {

std::string join(const std::vector<std::string>& items) {
    if (items.empty()) return {};
    std::string s = "|";
    for (const std::string& i : items) {
        s += i;
        s += '|';
    }
    return s;
}

std::string u(uint32_t v) { return std::to_string(v); }
std::string d(int32_t v) { return std::to_string(v); }

// "a-b", built by appending (g++ 12 warns falsely on chained + at -O2).
std::string pair_text(const std::string& a, const std::string& b) {
    std::string s = a;
    s += '-';
    s += b;
    return s;
}

}  // namespace

std::string burst_summary(std::vector<uint32_t> bursts) {
    if (bursts.empty()) return {};
    std::sort(bursts.begin(), bursts.end());
    const uint32_t max = bursts.back();
    const uint32_t m = max - 1;
    uint32_t c = 1, dd = 1;
    if (m > 2) {
        c = m / 2 + 1;
        dd = (m / 2 <= 2) ? 1 : (m / 2) / 2 + 1;
    }
    const uint32_t e = (max - c <= 2) ? c : c + (max - c) / 2;
    uint32_t single = 0, nd = 0, nc = 0, ne = 0, nmax = 0;
    for (uint32_t b : bursts) {
        if (b <= 1)
            ++single;
        else if (b <= dd)
            ++nd;
        else if (b <= c)
            ++nc;
        else if (b <= e)
            ++ne;
        else
            ++nmax;
    }
    char text[128];
    std::snprintf(text, sizeof text, "|%u:%u-%u:%u-%u:%u-%u:%u-%u:%u|", 1u, single, dd, nd, c, nc, e, ne, max, nmax);
    return text;
}

// ---------------------------------------------------------------- monitor_mgr

monitor_mgr& monitor_mgr::instance() {
    static monitor_mgr* mgr = [] {
        auto* m = new monitor_mgr();
        (void)m->timer_.set(m, 1000, 0, true);
        return m;
    }();
    return *mgr;
}

monitor_mgr::monitor_mgr() : refill_tick_(current_ticks()), budget_tick_(current_ticks()) {}

monitor_mgr::~monitor_mgr() {
    if (timer_.is_armed()) timer_.cancel();
}

bool monitor_mgr::take_token() {
    uint32_t t = tokens_.load();
    while (t > 0)
        if (tokens_.compare_exchange_weak(t, t - 1)) return true;
    ++refused_;
    return false;
}

void monitor_mgr::timer_work(timer_it*) {
    const uint32_t now = current_ticks();
    if (now - refill_tick_ >= refill_ms) {
        const uint32_t t = tokens_.load();
        const uint32_t need = t < max_tokens ? max_tokens - t : 0;
        const uint32_t b = budget_.load();
        if (b >= need) {
            tokens_ += need;
            budget_ -= need;
        } else if (b > 0) {
            tokens_ += b;
            budget_ = 0;
        }
        refill_tick_ = now;
    }
    if (now - budget_tick_ >= budget_ms) {
        budget_ = budget_per_half_day;
        budget_tick_ = now;
    }
}

// ---------------------------------------------------------------- common part

monitor_base_t::monitor_base_t(thread_wrapper_t* owner)
    : timer_(0, owner), created_(current_ticks()), period_tick_(created_) {}

monitor_base_t::~monitor_base_t() { stop(); }

void monitor_base_t::stop() {
    if (timer_.is_armed()) timer_.cancel();
}

void monitor_base_t::arm(uint32_t ms) {
    if (!timer_.is_armed()) (void)timer_.set(this, ms, 0, true);
}

uint32_t monitor_base_t::since(uint32_t& stamp, uint32_t now) {
    const uint32_t e = now - stamp;
    if (e > 0x80000000u) {
        stamp = now;
        return 0;
    }
    return e;
}

// ---------------------------------------------------------------- rtt

void rtt_t::timer_work(timer_it*) {
    const uint32_t now = current_ticks();
    if (since(period_tick_, now) < 3000) return;
    period_tick_ = now;
    history_.push_back(current_);
    while (history_.size() > history_max) history_.pop_front();
    if (history_.size() == history_max && current_ > threshold_) {
        note_peak(now);
        threshold_ = current_;
        snapshot_.assign(history_.begin(), history_.end());
    }
}

std::string rtt_t::history_text() const {
    std::vector<std::string> items;
    for (uint32_t v : history_) items.push_back(u(v));
    return join(items);
}

std::string rtt_t::peak_text() const {
    if (snapshot_.empty()) return {};
    std::vector<std::string> items{u(peak_secs_)};
    for (uint32_t v : snapshot_) items.push_back(u(v));
    return join(items);
}

// ---------------------------------------------------------------- loss

pkt_loss_t::pkt_loss_t(thread_wrapper_t* owner) : monitor_base_t(owner), history_tick_(created_) {}

uint32_t pkt_loss_t::loss_sample_t::largest() const {
    return bursts.empty() ? 0 : *std::max_element(bursts.begin(), bursts.end());
}

void pkt_loss_t::on_seq(uint16_t seq) {
    if (!first_ && (seq == last_seq_ || static_cast<uint16_t>(seq - last_seq_) >= 0x8000)) {
        ++disorder_;
        return;
    }
    first_ = false;
    received_.push_back(seq);
    last_seq_ = seq;
}

void pkt_loss_t::timer_work(timer_it*) {
    const uint32_t now = current_ticks();
    if (since(period_tick_, now) >= 3000) {
        if (!received_.empty()) {
            // The span counts the serial distances in 32 bits, so that a full
            // 65536 numbers cannot wrap it to 0.
            uint32_t span = 1;
            sample_.bursts.clear();
            for (size_t i = 1; i < received_.size(); ++i) {
                const uint16_t a = received_[i - 1], b = received_[i];
                span += static_cast<uint16_t>(b - a);
                const uint32_t dist = static_cast<uint16_t>(b - a) - (b < a ? 1u : 0u);
                if (dist > 1) sample_.bursts.push_back(dist - 1);
            }
            const uint32_t count = static_cast<uint32_t>(received_.size());
            last_span_ = span;
            sample_.loss_pct = span == 0 || count >= span ? 0 : std::min<uint32_t>(100, (span - count) * 100 / span);
            received_.clear();
            disorder_ = 0;
        }
        period_tick_ = now;
    }
    if (since(history_tick_, now) >= 3000) {
        history_tick_ = now;
        history_.push_back(sample_);
        if (history_.size() > history_max) history_.erase(history_.begin());
        if (history_.size() == history_max && sample_.loss_pct > threshold_) {
            threshold_ = sample_.loss_pct;
            note_peak(now);
            snapshot_ = history_;
        }
    }
}

std::string pkt_loss_t::samples_text(const std::vector<loss_sample_t>& samples) {
    std::string s;
    std::vector<uint32_t> all;
    for (const loss_sample_t& x : samples) {
        s += pair_text(u(x.loss_pct), u(x.largest()));
        s += '|';
        all.insert(all.end(), x.bursts.begin(), x.bursts.end());
    }
    return s + burst_summary(all);
}

std::string pkt_loss_t::history_text() const {
    if (history_.empty()) return {};
    std::string s = "|";
    s += samples_text(history_);
    return s;
}

std::string pkt_loss_t::peak_text() const {
    if (snapshot_.empty()) return {};
    std::string s = "|";
    s += u(peak_secs_);
    s += '|';
    s += samples_text(snapshot_);
    return s;
}

// ---------------------------------------------------------------- bandwidth

void bandwidth_t::timer_work(timer_it*) {
    const uint32_t now = current_ticks();
    if (since(period_tick_, now) < 1000) return;
    period_tick_ = now;
    auto kb = [](uint32_t bytes) { return bytes == 0 ? 0 : std::max<uint32_t>(1, bytes / 1000); };
    received_.push_back({kb(received_bytes_), received_packets_});
    sent_.push_back({kb(sent_bytes_), sent_packets_});
    while (received_.size() > history_max) received_.pop_front();
    while (sent_.size() > history_max) sent_.pop_front();
    received_packets_ = received_bytes_ = sent_packets_ = sent_bytes_ = 0;
}

std::string bandwidth_t::text(const std::deque<entry_t>& h) {
    std::vector<std::string> items;
    for (const entry_t& e : h) items.push_back(pair_text(u(e.kb), u(e.packets)));
    return join(items);
}

// ---------------------------------------------------------------- message queues

void thread_msgq_t::start(async_socket_sink_it* sink) {
    if (!sink) return;
    start([sink](int32_t& w, int32_t& r) {
        w = r = 0;
        thread_wrapper_t* peer = nullptr;
        sink->get_opt(5, &peer);
        thread_wrapper_t* self = thread_wrapper_t::current();
        if (peer && peer == self) return false;
        if (peer && self) {
            if (auto q = self->channel_write_queue(peer)) w = static_cast<int32_t>(q->pending());
            if (auto q = self->channel_read_queue(peer)) r = static_cast<int32_t>(q->pending());
        }
        return true;
    });
}

void thread_msgq_t::start(sampler_t sampler) {
    if (!sampler) return;
    sampler_ = std::move(sampler);
    period_ = 2000;
    threshold_ = 64;
    arm(500);
}

void thread_msgq_t::stop() {
    monitor_base_t::stop();
    threshold_ = 64;
}

void thread_msgq_t::timer_work(timer_it*) {
    const uint32_t now = current_ticks();
    if (since(period_tick_, now) < period_ || !sampler_) return;
    int32_t w = 0, r = 0;
    if (!sampler_(w, r)) {
        stop();
        return;
    }
    if (history_.size() > 30000 / period_) history_.pop_front();
    history_.push_back({w, r});
    const int32_t v = r > threshold_ ? r : (w > threshold_ ? w : 0);
    if (v > threshold_) {
        note_peak(now);
        snapshot_.assign(history_.begin(), history_.end());
        threshold_ = v;
    }
    period_tick_ = now;
}

std::string thread_msgq_t::history_text() const {
    std::vector<std::string> items;
    for (const entry_t& e : history_) items.push_back(pair_text(d(e.w), d(e.r)));
    return join(items);
}

std::string thread_msgq_t::peak_text() const {
    if (snapshot_.empty()) return {};
    std::vector<std::string> items{d(static_cast<int32_t>(peak_secs_))};
    for (const entry_t& e : snapshot_) items.push_back(pair_text(d(e.w), d(e.r)));
    return join(items);
}

// ---------------------------------------------------------------- CPU

thread_cpu_t& thread_cpu_t::instance() {
    // One per thread that carries links: its timer runs on that thread's
    // wheel and it samples that thread. They stay for the process (kept
    // reachable in one list).
    thread_local thread_cpu_t* mine = nullptr;
    if (!mine) {
        static std::mutex lock;
        static auto* all = new std::vector<thread_cpu_t*>();
        mine = new thread_cpu_t();
        std::lock_guard<std::mutex> g(lock);
        all->push_back(mine);
    }
    return *mine;
}

thread_cpu_t::thread_cpu_t(sampler_t sampler, thread_wrapper_t* owner)
    : monitor_base_t(owner), sampler_(std::move(sampler)) {
    if (!sampler_) {
        const pthread_t self = pthread_self();
        sampler_ = [self](uint32_t elapsed_ms) { return thread_cpu_usage(self, elapsed_ms); };
    }
}

void thread_cpu_t::start() {
    period_ = 2000;
    threshold_ = 80;
    high_count_ = 0;
    if (users_.fetch_add(1) == 0) arm(500);
}

void thread_cpu_t::stop() {
    int32_t n = users_.load();
    while (n > 0 && !users_.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 1) monitor_base_t::stop();
    high_count_ = 0;
    threshold_ = 80;
}

void thread_cpu_t::timer_work(timer_it*) {
    const uint32_t now = current_ticks();
    const uint32_t e = since(period_tick_, now);
    if (e < period_) return;
    const int v = sampler_(e);
    if (history_.size() > 30000 / period_) history_.pop_front();
    if (v >= 0) {
        history_.push_back(v);
        if (v < 80 || v <= threshold_) {
            high_count_ = 0;
        } else if (++high_count_ > 4) {
            note_peak(now);
            snapshot_.assign(history_.begin(), history_.end());
            threshold_ = v;
            high_count_ = 0;
        }
    }
    period_tick_ = now;
}

std::string thread_cpu_t::history_text() const {
    std::vector<std::string> items;
    for (int32_t v : history_) items.push_back(d(v));
    return join(items);
}

std::string thread_cpu_t::peak_text() const {
    if (snapshot_.empty()) return {};
    std::vector<std::string> items{d(static_cast<int32_t>(peak_secs_))};
    for (int32_t v : snapshot_) items.push_back(d(v));
    return join(items);
}

}  // namespace kpl
