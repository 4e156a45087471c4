// Health monitors of a reliable datagram link: round-trip time, loss rate
// and loss bursts, traffic per second, messages waiting between the link's
// thread and its user's thread, and the CPU use of one thread. Each samples
// on its own timer, keeps a short history and a snapshot of that history
// taken at its worst moment (the peak), and writes both as "|"-separated
// texts for the link's metric and final records. monitor_mgr rations the
// metric records of the whole process.
//
// Threads: rtt_t, pkt_loss_t, bandwidth_t and thread_msgq_t are used on
// their owner's thread (the link's), where their timers fire. The two
// process-wide objects are made once under the static-initialisation guard:
// monitor_mgr's timer fires on the thread that first called instance(),
// while take_token and take_refused are called from any link's thread (its
// counters are atomic); thread_cpu_t::instance() is one sampler per thread
// that carries links (a process may run several network threads), started,
// stopped and sampled on that thread, its user count atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/util/h/timer.h"

namespace kpl {

class async_socket_sink_it;
class thread_wrapper_t;

// "|1:s-d:nd-c:nc-e:ne-max:nmax|" over burst lengths; "" for none.
std::string burst_summary(std::vector<uint32_t> bursts);

class monitor_mgr final : public timer_sink_it {
public:
    static constexpr uint32_t max_tokens = 2;
    static constexpr uint32_t budget_per_half_day = 25;
    static constexpr uint32_t refill_ms = 1800000;
    static constexpr uint32_t budget_ms = 43200000;

    static monitor_mgr& instance();
    // A separate manager (tests); instance() arms its timer.
    monitor_mgr();
    ~monitor_mgr() override;

    // Takes a token when one is left; else counts a refusal.
    bool take_token();
    uint32_t take_refused() { return refused_.exchange(0); }
    void timer_work(timer_it* timer) override;
    uint32_t tokens() const { return tokens_.load(); }
    uint32_t budget() const { return budget_.load(); }
    uint32_t refused() const { return refused_.load(); }

private:
    timer_elem_t timer_;
    std::atomic<uint32_t> tokens_{max_tokens};
    std::atomic<uint32_t> budget_{budget_per_half_day};
    std::atomic<uint32_t> refused_{0};
    uint32_t refill_tick_;
    uint32_t budget_tick_;
};

// What every monitor shares: a timer, the creation tick and its period.
class monitor_base_t : public timer_sink_it {
public:
    // `owner`: the thread whose wheel runs the timer; null: the thread that
    // starts the monitor.
    explicit monitor_base_t(thread_wrapper_t* owner = nullptr);
    ~monitor_base_t() override;
    monitor_base_t(const monitor_base_t&) = delete;
    monitor_base_t& operator=(const monitor_base_t&) = delete;
    void stop();
    bool running() const { return timer_.is_armed(); }
    uint32_t peak_secs() const { return peak_secs_; }

protected:
    void arm(uint32_t ms);
    // Milliseconds since `stamp`; a difference above 0x80000000 is a clock
    // jump: the stamp moves to now and the answer is 0.
    static uint32_t since(uint32_t& stamp, uint32_t now);
    void note_peak(uint32_t now) { peak_secs_ = (now - created_) / 1000; }

    timer_elem_t timer_;
    uint32_t created_;
    uint32_t period_tick_;
    uint32_t peak_secs_ = 0;
};

class rtt_t final : public monitor_base_t {
public:
    explicit rtt_t(thread_wrapper_t* owner = nullptr) : monitor_base_t(owner) {}
    static constexpr uint32_t history_max = 10;
    void set(uint32_t value) { current_ = value; }
    void start() { arm(10); }
    void timer_work(timer_it* timer) override;
    void timer_work() { timer_work(nullptr); }
    std::string history_text() const;
    std::string peak_text() const;
    uint32_t threshold() const { return threshold_; }

private:
    uint32_t current_ = 0;
    uint32_t threshold_ = 500;
    std::deque<uint32_t> history_;
    std::vector<uint32_t> snapshot_;
};

class pkt_loss_t final : public monitor_base_t {
public:
    static constexpr uint32_t history_max = 10;
    struct loss_sample_t {
        uint32_t loss_pct = 0;
        std::vector<uint32_t> bursts;
        uint32_t largest() const;
    };
    explicit pkt_loss_t(thread_wrapper_t* owner = nullptr);
    void on_seq(uint16_t seq);
    void start() { arm(500); }
    void timer_work(timer_it* timer) override;
    void timer_work() { timer_work(nullptr); }
    std::string history_text() const;
    std::string peak_text() const;
    const loss_sample_t& sample() const { return sample_; }
    uint32_t disorder() const { return disorder_; }
    // The span of the period just closed (numbers from first to last).
    uint32_t last_span() const { return last_span_; }

private:
    static std::string samples_text(const std::vector<loss_sample_t>& samples);

    std::vector<uint16_t> received_;
    uint16_t last_seq_ = 0;
    bool first_ = true;
    uint32_t disorder_ = 0;
    uint32_t last_span_ = 0;
    loss_sample_t sample_;
    uint32_t threshold_ = 30;
    uint32_t history_tick_;
    std::vector<loss_sample_t> history_;
    std::vector<loss_sample_t> snapshot_;
};

class bandwidth_t final : public monitor_base_t {
public:
    explicit bandwidth_t(thread_wrapper_t* owner = nullptr) : monitor_base_t(owner) {}
    static constexpr uint32_t history_max = 30;
    struct entry_t {
        uint32_t kb;
        uint32_t packets;
    };
    void on_received(uint32_t bytes) {
        ++received_packets_;
        received_bytes_ += bytes;
    }
    void on_sent(uint32_t bytes) {
        ++sent_packets_;
        sent_bytes_ += bytes;
    }
    void start() { arm(500); }
    void timer_work(timer_it* timer) override;
    void timer_work() { timer_work(nullptr); }
    std::string received_text() const { return text(received_); }
    std::string sent_text() const { return text(sent_); }

private:
    static std::string text(const std::deque<entry_t>& h);
    uint32_t received_packets_ = 0, received_bytes_ = 0, sent_packets_ = 0, sent_bytes_ = 0;
    std::deque<entry_t> received_, sent_;
};

class thread_msgq_t final : public monitor_base_t {
public:
    explicit thread_msgq_t(thread_wrapper_t* owner = nullptr) : monitor_base_t(owner) {}
    // Write-queue and read-queue lengths towards the watched thread; false
    // when the watched thread is the current one (the monitor then stops).
    using sampler_t = std::function<bool(int32_t& w, int32_t& r)>;
    // Ignored for a null sink. Samples the channel between the current
    // thread and the sink's thread (its option 5).
    void start(async_socket_sink_it* sink);
    // The same with another way to sample (tests).
    void start(sampler_t sampler);
    void stop();
    void timer_work(timer_it* timer) override;
    void timer_work() { timer_work(nullptr); }
    std::string history_text() const;
    std::string peak_text() const;
    int32_t threshold() const { return threshold_; }

private:
    struct entry_t {
        int32_t w, r;
    };
    sampler_t sampler_;
    uint32_t period_ = 2000;
    int32_t threshold_ = 64;
    std::deque<entry_t> history_;
    std::vector<entry_t> snapshot_;
};

class thread_cpu_t final : public monitor_base_t {
public:
    // Percent of the machine since the previous call, -1 when unknown.
    using sampler_t = std::function<int(uint32_t elapsed_ms)>;
    // The sampler of the calling thread (made on its first call there).
    static thread_cpu_t& instance();
    // Samples `sampler` (tests), or the creating thread when empty.
    explicit thread_cpu_t(sampler_t sampler = {}, thread_wrapper_t* owner = nullptr);
    void start();
    void stop();
    void timer_work(timer_it* timer) override;
    void timer_work() { timer_work(nullptr); }
    std::string history_text() const;
    std::string peak_text() const;
    int32_t users() const { return users_.load(); }
    int32_t threshold() const { return threshold_; }

private:
    sampler_t sampler_;
    std::atomic<int32_t> users_{0};
    uint32_t period_ = 2000;
    int32_t threshold_ = 80;
    uint32_t high_count_ = 0;
    std::deque<int32_t> history_;
    std::vector<int32_t> snapshot_;
};

}  // namespace kpl
