// The process-wide network-change detector. It keeps two snapshots of the
// adapters and compares them whenever the system reports a link or address
// change (a netlink route socket watched by the address-change thread), or
// on a polling timer, and tells one registered callback which devices came
// up or changed address (bit 4) and which went down (bit 2).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"

namespace kpl {

class thread_base_t;

struct net_device_t {
    std::string name;
    uint32_t type = 0;
    std::string ipv4;
    std::string ipv6;
    std::string description;
    std::string mac;
    bool up = false;
};

using net_device_list = std::vector<const net_device_t*>;
// (up list, down list, user data, change bits); the entries are valid during
// the call only.
using net_change_callback = void (*)(const net_device_list& up_list, const net_device_list& down_list, void* user_data,
                                     uint32_t change_bits);

std::string net_device_text(const net_device_t& d);

class net_notifier_t : public observer_it, public timer_sink_it, public safe_class<net_notifier_t>,
                       public ref_count_t<null_lock> {
public:
    static net_notifier_t* instance();
    static bool exists();

    void* query(uint64_t iid) override;
    // 0 started, 2 interval 0, 4 the address-change thread already runs.
    // interval -1 watches system notifications; otherwise polls.
    int start_auto_detect(int32_t interval, net_change_callback callback, void* user_data);
    int check_device_changes(net_change_callback callback, void* user_data);
    void stop();

    void on_notify(const char* context, void* payload, uintptr_t extra) override;
    void timer_work(timer_it* timer) override;

    // The notification thread's loop.
    void thread_routine();

private:
    friend net_notifier_t* new_notifier();
    net_notifier_t();
    ~net_notifier_t() override;
    void refresh();
    void deliver(const char* text);
    void start_polling(uint32_t interval);

    ref_auto_ptr<thread_wrapper_t> m_bound_thread;
    std::unique_ptr<thread_base_t> m_change_thread;
    std::vector<std::unique_ptr<net_device_t>> m_previous;
    std::vector<std::unique_ptr<net_device_t>> m_current;
    std::unique_ptr<timer_elem_t> m_poll_timer;
    net_change_callback m_callback = nullptr;
    void* m_user_data = nullptr;
    std::atomic<bool> m_stop_flag{false};
};

int kpl_net_notify_start(net_change_callback callback, void* user_data, int32_t interval);
void kpl_net_notify_stop();

}  // namespace kpl
