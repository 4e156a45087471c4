// Network adapters against `ip -j addr` / `ip -j link`, the machine id, the
// wireless name, and the socket options every socket gets.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/python.h"
#include "tests/tp/tp_support.h"
#include "tp/h/multi_socket.h"
#include "tp/h/net_adaptors.h"
#include "tp/h/socket_base.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/ssl_ctx.h"
#include "tp/h/tp_init.h"

using kpl::net_adaptors_t;
using kpl::ref_auto_ptr;

namespace {

// name|mac (16 upper-case hex digits, or -)|last IPv4|last IPv6|state
const char* k_ip_view = R"(
import json, subprocess
addr = json.loads(subprocess.check_output(["ip", "-j", "addr"]))
link = {l["ifname"]: l for l in json.loads(subprocess.check_output(["ip", "-j", "link"]))}
codes = {"UP": 1, "DOWN": 2, "TESTING": 3, "DORMANT": 5, "NOTPRESENT": 6, "LOWERLAYERDOWN": 7}
for a in addr:
    name = a["ifname"]
    l = link.get(name, a)
    mac = l.get("address", "")
    if ":" in mac and l.get("link_type") in ("ether", "loopback"):
        mac = (mac.replace(":", "").upper() + "0" * 16)[:16]
    else:
        mac = "-"
    v4 = [i["local"] for i in a.get("addr_info", []) if i["family"] == "inet"]
    v6 = [i["local"] for i in a.get("addr_info", []) if i["family"] == "inet6"]
    st = l.get("operstate", "UNKNOWN")
    flags = l.get("flags", [])
    code = codes.get(st, 1 if ("UP" in flags and "LOWER_UP" in flags) else 4)
    print("|".join([name, mac, v4[-1] if v4 else "", v6[-1] if v6 else "", str(code)]))
)";

TEST(Adapters, EqualIpView) {
    // The expected values come from the system's own ip tool by way of Python, so a missing tool
    // makes the script exit non-zero and stops the test here, before anything is compared.
    const test_support::run_result view = test_support::run_python(k_ip_view);
    ASSERT_EQ(view.status, 0);
    const std::string& out = view.out;
    std::map<std::string, std::vector<std::string>> expect;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string x; std::getline(ls, x, '|');) f.push_back(x);
        while (f.size() < 5) f.push_back("");
        expect[f[0]] = f;
    }
    net_adaptors_t* list = net_adaptors_t::enum_netadaptors();
    ASSERT_NE(list, nullptr);
    // Equal counts together with the lookup of each listed name below catch both a missing adapter
    // and an extra one.
    EXPECT_EQ(net_adaptors_t::count(list), expect.size());
    for (net_adaptors_t* n = list; n; n = n->next) {
        SCOPED_TRACE(n->name);
        auto it = expect.find(n->name);
        // A fatal check, because the end iterator must not be dereferenced on the next line.
        ASSERT_NE(it, expect.end());
        const auto& f = it->second;
        // The script prints "-" when the address has no colon or the link type is neither ether
        // nor loopback. There is then no expected value, and the address is not compared.
        if (f[1] != "-") {
            EXPECT_EQ(net_adaptors_t::format_mac_plain(n), f[1]);
        }
        // The script takes the last address of each family, so with two IPv4 addresses on one
        // adapter the second is expected. An adapter without an address of a family must hold an
        // empty string.
        EXPECT_EQ(n->ipv4, f[2]);
        EXPECT_EQ(n->ipv6, f[3]);
        // The script falls back on the flags when the state is not in its table: UNKNOWN, which
        // Linux usually reports for loopback, becomes 1 if both UP and LOWER_UP are set, else 4.
        EXPECT_EQ(std::to_string(n->oper_status), f[4]);
        EXPECT_EQ(n->index, if_nametoindex(n->name.c_str()));
        if (n->name == "lo") {
            EXPECT_EQ(n->type, 24u);
        }
    }
    // The address of the head is passed so that the call can also null the caller's pointer, which
    // the next line checks.
    net_adaptors_t::free_list(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(Adapters, MacHelpersAndMachineId) {
    net_adaptors_t a, b, c;
    a.next = &b;
    b.next = &c;
    const uint8_t mac[6] = {0x00, 0x0c, 0x29, 0x3c, 0x1a, 0x2b};
    std::memcpy(b.hardware_address, mac, 6);
    // One non-zero byte is enough to make an address count as valid, while the untouched address
    // of a does not count.
    c.hardware_address[0] = 0x02;
    EXPECT_EQ(net_adaptors_t::valid_mac_count(&a), 2u);
    // This index counts valid addresses alone: a is skipped, b is 0 and c is 1, so index 2 is past
    // the end and gives 0.
    EXPECT_EQ(net_adaptors_t::get_valid_mac_value(&a, 0), net_adaptors_t::mac_value(&b));
    EXPECT_EQ(net_adaptors_t::get_valid_mac_value(&a, 2), 0u);
    // Eight bytes are formatted although six were copied in, hence the two trailing zero pairs.
    EXPECT_EQ(net_adaptors_t::format_mac(&b, ":"), "00:0C:29:3C:1A:2B:00:00");
    EXPECT_NE(net_adaptors_t::get_mac_value(&a, 0), 0u);  // generated for an adapter without one
    // Unlike the valid-address lookup above, this index counts all adapters in the chain: a, b and
    // c are 0 to 2, so 3 is past the end.
    EXPECT_EQ(net_adaptors_t::get_mac_value(&a, 3), 0u);
    a.next = nullptr;

    // The machine id is a valid, non-zero hardware address of this machine.
    net_adaptors_t* list = net_adaptors_t::enum_netadaptors();
    // The values are copied out before the list is freed, since the search below runs after that.
    std::vector<uint64_t> macs;
    for (net_adaptors_t* n = list; n; n = n->next)
        if (net_adaptors_t::mac_value(n)) macs.push_back(net_adaptors_t::mac_value(n));
    net_adaptors_t::free_list(&list);
    const uint64_t id = kpl::machine_host_id();
    EXPECT_NE(id, 0u);
    // Where no adapter has a hardware address there is nothing to compare with, and a non-zero id
    // is all that is asked.
    if (!macs.empty()) {
        EXPECT_NE(std::find(macs.begin(), macs.end(), id), macs.end());
    }
}

TEST(Adapters, WifiNameWithOverride) {
    kpl::set_wifi_override("", -1);
    EXPECT_EQ(kpl::wifi_name_or_none(), "none");
    kpl::set_wifi_override("KestrelNet", 77);
    EXPECT_EQ(kpl::wifi_name_or_none(), "KestrelNet");
    char buf[5];
    // The length goes in as the buffer's capacity and comes back as the characters written without
    // the terminator: 5 bytes hold 4 characters and the null. The return value is the number given
    // to the override, even when the name is cut.
    uint32_t len = sizeof buf;
    EXPECT_EQ(kpl::tp_get_wifi_name(buf, &len), 77);
    EXPECT_EQ(len, 4u);
    EXPECT_STREQ(buf, "Kest");
    char big[32];
    // Must be set again, because the call before left 4 in it and the name would be cut once more.
    len = sizeof big;
    kpl::tp_get_wifi_name(big, &len);
    EXPECT_EQ(std::string(big, len), "KestrelNet");
    // The override does not belong to an object of this test, so it is replaced here instead of
    // being left for later tests.
    kpl::set_wifi_override(nullptr, 0);
}

TEST(Adapters, DeviceTypeOfLoopback) {
    ref_auto_ptr<kpl::socket_ctx_t> lo(kpl::socket_ctx_t::create("tcp://127.0.0.1:1"));
    std::string desc;
    EXPECT_EQ(net_adaptors_t::get_device_type(lo.get(), nullptr, &desc, nullptr), 4);
    EXPECT_EQ(desc, "IS_LOOPBACK");
    ref_auto_ptr<kpl::socket_ctx_t> none(kpl::socket_ctx_t::create("tcp://192.0.2.77:1"));
    // The address lies in a range reserved for documentation, so no adapter is expected to match
    // it. Since desc is reused, the check also shows that the earlier text is overwritten.
    EXPECT_EQ(net_adaptors_t::get_device_type(none.get(), nullptr, &desc, nullptr), 0);
    EXPECT_EQ(desc, "not match a valid interface");
}

int sockopt(int fd, int level, int opt) {
    // The result of getsockopt is not checked. Starting from -1 makes a failed read differ from
    // the 0 and 1 that the tests expect.
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, opt, &v, &len);
    return v;
}

TEST(SocketBaseOptions, StandardOptions) {
    ref_auto_ptr<kpl::socket_ctx_t> tcp(kpl::socket_ctx_t::create("tcp://127.0.0.1:0", kpl::ctx_flag_reuse));
    ref_auto_ptr<kpl::socket_base_t> s(new kpl::socket_base_t(tcp.get(), nullptr));
    ASSERT_TRUE(s->is_open());
    EXPECT_EQ(sockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(sockopt(s->fd(), SOL_SOCKET, SO_REUSEADDR), 1);
    // A lower bound, because the default TTL is a system setting; 64 is the usual Linux value.
    EXPECT_GE(sockopt(s->fd(), IPPROTO_IP, IP_TTL), 64);
    EXPECT_EQ(s->bind(), 0);
    EXPECT_NE(tcp->m_port, 0);  // the bound port is written back
    EXPECT_EQ(s->set_keepalive(40), 0);
    EXPECT_EQ(sockopt(s->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sockopt(s->fd(), IPPROTO_TCP, TCP_KEEPIDLE), 40);
    // Asking for 40 gives an idle time of 40 s and an interval of 10 s. This one sample does not
    // tell whether the interval is fixed or derived from the argument.
    EXPECT_EQ(sockopt(s->fd(), IPPROTO_TCP, TCP_KEEPINTVL), 10);

    ref_auto_ptr<kpl::socket_ctx_t> nagle(kpl::socket_ctx_t::create("tcp://127.0.0.1:0", kpl::ctx_flag_nagle));
    ref_auto_ptr<kpl::socket_base_t> n(new kpl::socket_base_t(nagle.get(), nullptr));
    // The counterpart of the first socket: the Nagle flag leaves TCP_NODELAY off, and without the
    // reuse flag SO_REUSEADDR stays 0.
    EXPECT_EQ(sockopt(n->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(sockopt(n->fd(), SOL_SOCKET, SO_REUSEADDR), 0);

    // Datagram sockets never ask for address reuse.
    ref_auto_ptr<kpl::socket_ctx_t> udp(kpl::socket_ctx_t::create("udp://127.0.0.1:0", kpl::ctx_flag_reuse));
    ref_auto_ptr<kpl::socket_base_t> u(new kpl::socket_base_t(udp.get(), nullptr));
    EXPECT_EQ(sockopt(u->fd(), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(u->bind(), 0);
    // Built after the bind above, because the port the kernel chose is known from then on. While u
    // holds that port, the second bind must fail with 999 even though its context asks for reuse.
    ref_auto_ptr<kpl::socket_ctx_t> same(kpl::socket_ctx_t::create(("udp://127.0.0.1:" + std::to_string(udp->m_port)).c_str(),
                                                                   kpl::ctx_flag_reuse));
    ref_auto_ptr<kpl::socket_base_t> u2(new kpl::socket_base_t(same.get(), nullptr));
    EXPECT_EQ(u2->bind(), 999);

    // A wrapped (accepted) stream socket gets 64 KiB buffers and no Nagle.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ref_auto_ptr<kpl::socket_base_t> w(new kpl::socket_base_t(fd, tcp.get(), nullptr, false));
    EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_RCVBUF), 2 * 65536);  // Linux reports twice the size asked for
    EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_SNDBUF), 2 * 65536);

    // Marking: DSCP 46 becomes TOS 0xB8.
    udp->set_qos(46, 1);
    // The context got its value after u was built and bound, so the TOS read below cannot stem
    // from construction. DSCP fills the upper six bits of the byte: 46 << 2 = 184.
    EXPECT_EQ(u->mark(false), 0);
    EXPECT_EQ(sockopt(u->fd(), IPPROTO_IP, IP_TOS), 46 << 2);
}

}  // namespace

namespace {

TEST(TransportInit, NestedCallsCount) {
    EXPECT_EQ(kpl::tp_init(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(kpl::tp_init(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    // An exact count, so a start left open by an earlier test in the same process would fail here.
    EXPECT_EQ(kpl::tp_use_count(), 2);
    EXPECT_EQ(kpl::net_adaptors_t::attach_list(), 10);  // the first call took the list
    // Compared with a fixed text, so the banner must not be built from the compiler's date and
    // time macros.
    EXPECT_STREQ(kpl::tp_banner(), "TP has been built on:Jul 17 2023 at 00:52:24");
    kpl::tp_uninit();
    EXPECT_EQ(kpl::tp_use_count(), 1);
    EXPECT_EQ(kpl::net_adaptors_t::attach_list(), 10);  // still initialised
    kpl::tp_uninit();
    EXPECT_EQ(kpl::tp_use_count(), 0);
    EXPECT_EQ(kpl::net_adaptors_t::detach_list(), 9);  // the last call dropped it
    EXPECT_EQ(kpl::tp_load_verify_locations("x", nullptr), 9);  // no client TLS context was set up
}

// The first start configures the TLS context its method code names (the
// server one for server codes, else the client one); nested starts, codes
// that name no TLS method and codes beyond the TLS methods configure none,
// and leave the contexts to a later tp_init_ssl.
TEST(TransportInit, FirstStartConfiguresTheContextItsMethodNames) {
    struct row {
        int method;
        bool client, server;
    };
    // The codes 5 and 18 lie just outside the range 6 to 17 from which the other rows take their
    // TLS codes, and 0 is the plain start without TLS.
    const row rows[] = {{7, true, false}, {6, true, false}, {16, true, false}, {8, false, true},
                        {17, false, true}, {0, false, false}, {5, false, false}, {18, false, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.method);
        ASSERT_EQ(kpl::tp_init(r.method, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                  0);
        // A nested start with the other side's code configures nothing.
        const int other = r.server ? 7 : 8;
        // The rows that configure neither side get the server code 8 here, so a nested start that
        // did configure something would show up as a server context.
        EXPECT_EQ(kpl::tp_init(other, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(kpl::ssl_cli_ctx_t::instance()->ssl_ctx() != nullptr, r.client);
        EXPECT_EQ(kpl::ssl_svr_ctx_t::instance()->ssl_ctx() != nullptr, r.server);
        // With a client context the call gets as far as the file, which does not exist, and
        // answers 999. Without one it answers 9.
        EXPECT_EQ(kpl::tp_load_verify_locations("/nonexistent.pem", nullptr), r.client ? 999 : 9);
        // What the start left unconfigured can still be set up.
        if (!r.client) {
            EXPECT_EQ(kpl::tp_init_ssl(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                      0);
        }
        EXPECT_NE(kpl::ssl_cli_ctx_t::instance()->ssl_ctx(), nullptr);
        // Two stops for the two starts: the count has to be back at 0, or the next row's start
        // would be a nested one.
        kpl::tp_uninit();
        kpl::tp_uninit();
        EXPECT_EQ(kpl::tp_use_count(), 0);
        EXPECT_EQ(kpl::tp_load_verify_locations("x", nullptr), 9);  // torn down with the library
    }
}

}  // namespace
