// The cross-thread socket's network side without a user sink: events of the
// inner stack are dropped with the lines support reads ("already has been
// left"), data is counted and refused, and the close report names the sink.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/async_socket_mt.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using kpl::socket_ctx_t;

namespace {

// The context is the string that lines_of passes to dump. Appending by count needs no terminator
// and also works when the log arrives in several pieces.
void collect(void* ctx, const char* bytes, uint32_t count) { static_cast<std::string*>(ctx)->append(bytes, count); }

// The bodies of the log records that end with this object's address.
std::vector<std::string> lines_of(const void* object) {
    std::string all;
    EXPECT_EQ(kpl::mem_log_file::dump(kpl::mem_log_file::instance(), &all, &collect), 0);
    char addr[48];
    // Has to match the log's own notation to the character, including the zero padding to 16
    // digits, or no line is found.
    std::snprintf(addr, sizeof addr, ", this = 0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lands beyond the
        // size and the loop ends.
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(start, end - start);
        const size_t at = line.rfind(addr);
        // The address must close the line. A record that merely mentions this object further
        // forward is not taken for one of its own.
        if (at != std::string::npos && at + std::string(addr).size() == line.size()) {
            size_t body = 0;
            // The text after the fourth tab is the body, so "a\tb\tc\td\ttext" yields "text".
            for (int i = 0; i < 4 && body != std::string::npos; ++i) body = line.find('\t', body) + 1;
            out.push_back(line.substr(body));
        }
        start = end + 1;
    }
    return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
    // Compares the beginning of a line, so callers can leave out a tail that varies, such as an
    // id.
    for (const auto& l : lines)
        if (l.find(want) == 0) return true;
    return false;
}

const char* null_address() {
    // Static, so the returned pointer stays valid after the call; repeated calls write the same
    // text again.
    static char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", 0ULL);
    return text;
}

}  // namespace

TEST(CrossThreadSocketEvents, WithoutASinkEventsAreDroppedWithTheirLines) {
    tp_test::ensure_runtime();
    tp_test::worker_t owner;
    kpl::mem_log_file::allow_again(true);
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create("tcp://127.0.0.1:0"));
    ref_auto_ptr<kpl::async_socket_it> socket;
    owner.run([&] { socket.reset(kpl::socket_factory::create(ctx.get())); });
    // The factory returns the interface. The cast gives access to io_thread and the event methods,
    // and the check below stops the test if another kind of socket was made.
    auto* mt = dynamic_cast<kpl::async_socket_mt*>(socket.get());
    ASSERT_NE(mt, nullptr);
    // Starts at a value that is not expected below, so a lambda that never ran cannot pass.
    int monitor_rc = -1;
    int data_rc = -1;
    // The events are raised on the socket's network thread, as the inner stack would. The results
    // are read straight afterwards, so run_on must not return before the lambda is done.
    tp_test::run_on(mt->io_thread(), [&] {
        mt->on_send(0, nullptr);
        mt->on_error(111, 2, nullptr);
        monitor_rc = mt->on_monitor("link", 4);
        data_rc = mt->on_data_indicate(kpl::msg_db_t::new_instance(16, nullptr, 0, 0), nullptr, nullptr);
    });
    EXPECT_EQ(monitor_rc, 512);
    EXPECT_EQ(data_rc, 999);  // the chain was released (the leak check sees it)
    const std::vector<std::string> lines = lines_of(mt);
    const std::string left = std::string(", m_sink.get() = ") + null_address() + " already has been left";
    // Data is not in this list; its refusal is checked by the return code above.
    for (const char* op : {"on_send ", "on_error ", "on_monitor "})
        EXPECT_TRUE(has_line(lines, std::string("async_socket_mt::") + op + left)) << op;
    // Released on the thread that created it.
    owner.run([&] { socket.reset(); });
}

TEST(CrossThreadSocketEvents, ReportsNameTheSinkOnTheNetworkThread) {
    tp_test::ensure_runtime();
    tp_test::worker_t owner;
    kpl::mem_log_file::allow_again(true);
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create("tcp://127.0.0.1:0"));
    ref_auto_ptr<tp_test::recording_sink_t> sink(new tp_test::recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> socket;
    owner.run([&] {
        socket.reset(kpl::socket_factory::create(ctx.get()));
        // The sink is set on the owner thread before any event is raised, so the reports below
        // have an address to name.
        socket->set_sink(sink.get());
    });
    auto* mt = dynamic_cast<kpl::async_socket_mt*>(socket.get());
    ASSERT_NE(mt, nullptr);
    tp_test::run_on(mt->io_thread(), [&] {
        kpl::uuid_t id{};
        mt->on_connect_exx(7, nullptr, mt->io_thread(), nullptr, id);
        mt->on_close(5, nullptr);
    });
    char sink_addr[32];
    // Cast to the interface first: with several bases, the address of that part can differ from
    // the address of the whole object, and the log is expected to show the interface pointer.
    std::snprintf(sink_addr, sizeof sink_addr, "0x%016llx",
                  static_cast<unsigned long long>(
                      reinterpret_cast<uintptr_t>(static_cast<kpl::async_socket_sink_it*>(sink.get()))));
    const std::vector<std::string> lines = lines_of(mt);
    char from[32];
    std::snprintf(from, sizeof from, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mt->io_thread())));
    // Shared by two lines, because the single on_connect_exx call must also leave an on_connect_ex
    // line. They differ after this part: the first goes on with the id, the second with the
    // object's address.
    const std::string head = std::string(", reason = 7, socket = ") + null_address() + ", from_thr = " + from +
                             ", m_sink = " + sink_addr + ", m_status = 0, remote_ctx = " + null_address();
    EXPECT_TRUE(has_line(lines, "async_socket_mt::on_connect_exx" + head + ", id = ")) << head;
    EXPECT_TRUE(has_line(lines, "async_socket_mt::on_connect_ex" + head + ", this = ")) << head;
    // The status the close line reports is the owner's: the owner thread may
    // already have taken the connect report by then, so it is not compared.
    EXPECT_TRUE(has_line(lines, std::string("async_socket_mt::on_close reason = 5, socket = ") + null_address() +
                                    ", m_sink = " + sink_addr + ", m_status = "));
    // Close and release both run on the owner thread, in that order.
    owner.run([&] {
        socket->close(0);
        socket.reset();
    });
}
