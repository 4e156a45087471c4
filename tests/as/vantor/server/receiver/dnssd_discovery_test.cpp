// Discovery seen from another host: two network namespaces joined by a veth
// pair; the receiver's side runs a private D-Bus daemon and avahi-daemon
// (allowed only the veth interface), the receiver registers through the
// dns_sd library, and an mDNS query sent from the other namespace reads the
// services back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/dnssd/bonjour_service.h"
#include "as/vantor/server/negotiation/receiver_identity.h"
#include "as/vantor/server/servers/vn_airplay_server.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

namespace {

using test_support::run_program;

bool ok(const std::vector<std::string>& argv) { return run_program(argv).status == 0; }

bool have(const char* path) { return access(path, X_OK) == 0; }

// Namespaces "airx<pid>" / "aitx<pid>" of a run that died before its clean-up
// (a sanitizer's report ends a test without destructors): removed when that
// process is gone. Their daemons ended with it (end_with_test).
void remove_stale_namespaces() {
    DIR* d = opendir("/var/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= 4 || (name.compare(0, 4, "airx") != 0 && name.compare(0, 4, "aitx") != 0)) continue;
        if (name.find_first_not_of("0123456789", 4) != std::string::npos) continue;
        const long pid = std::strtol(name.c_str() + 4, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(d);
    for (const std::string& name : stale) test_support::run_program({"ip", "netns", "del", name});
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !have("/usr/sbin/avahi-daemon") || !have("/usr/bin/dbus-daemon") ||
            !have("/usr/sbin/ip") || (access("/usr/lib/x86_64-linux-gnu/libdns_sd.so.1", R_OK) != 0))
            VANTOR_SKIP_OR_FAIL() << "needs root, ip, dbus-daemon, avahi-daemon and libdns_sd (scripts/setup)";
        remove_stale_namespaces();
        const std::string id = std::to_string(getpid());
        rx = "airx" + id;
        tx = "aitx" + id;
        veth_rx = "vrx" + id;
        veth_tx = "vtx" + id;
        dir = "/tmp/air-discovery-" + id;
        if (!ok({"ip", "netns", "add", rx})) VANTOR_SKIP_OR_FAIL() << "network namespaces cannot be created here";
        made_ns = true;
        ASSERT_TRUE(ok({"ip", "netns", "add", tx}));
        ASSERT_TRUE(ok({"ip", "link", "add", veth_rx, "type", "veth", "peer", "name", veth_tx}));
        ASSERT_TRUE(ok({"ip", "link", "set", veth_rx, "netns", rx}));
        ASSERT_TRUE(ok({"ip", "link", "set", veth_tx, "netns", tx}));
        ASSERT_TRUE(ok({"ip", "-n", rx, "link", "set", veth_rx, "address", "02:11:22:33:44:55"}));
        ASSERT_TRUE(ok({"ip", "-n", rx, "addr", "add", "10.77.0.1/24", "dev", veth_rx}));
        ASSERT_TRUE(ok({"ip", "-n", tx, "addr", "add", "10.77.0.2/24", "dev", veth_tx}));
        for (const auto& [ns, dev] : {std::pair{rx, veth_rx}, std::pair{tx, veth_tx}}) {
            ASSERT_TRUE(ok({"ip", "-n", ns, "link", "set", dev, "up"}));
            ASSERT_TRUE(ok({"ip", "-n", ns, "link", "set", "lo", "up"}));
        }
        ASSERT_TRUE(ok({"ip", "-n", tx, "route", "add", "224.0.0.0/4", "dev", veth_tx}));

        mkdir(dir.c_str(), 0700);
        const std::string bus = dir + "/bus";
        std::ofstream(dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
               "<listen>unix:path=" << bus << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
               "</policy></busconfig>\n";
        std::ofstream(dir + "/avahi.conf") << "[server]\nhost-name=airplaytest\nuse-ipv4=yes\nuse-ipv6=no\n"
                                              "allow-interfaces=" << veth_rx << "\nenable-dbus=yes\n"
                                              "[wide-area]\nenable-wide-area=no\n"
                                              "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        test_support::spawn_options quiet;
        quiet.out = test_support::stream::null;
        quiet.err = test_support::stream::null;
        quiet.end_with_test = true;
        dbus = test_support::child_process({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork",
                                            "--nopidfile"}, quiet);
        for (int i = 0; i < 5000 && access(bus.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bus_address = "unix:path=" + bus;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
    }

    void start_avahi() {
        test_support::spawn_options quiet;
        quiet.out = test_support::stream::null;
        quiet.err = test_support::stream::null;
        quiet.end_with_test = true;
        avahi = test_support::child_process({"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address, "ip", "netns",
                                             "exec", rx, "avahi-daemon", "-f", dir + "/avahi.conf", "--no-chroot",
                                             "--no-drop-root"},
                                            quiet);
        // The receiver decides at its start whether a daemon answers.
        for (int i = 0; i < 2000 && !dnssd_service_available(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(dnssd_service_available()) << "avahi-daemon did not come up";
    }

    // Our own responder, its socket in the receiver's namespace.
    void start_local_responder() {
        std::thread t([&] {
            const int ns = open(("/var/run/netns/" + rx).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(ns, 0);
            ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
            close(ns);
            bonjour_service::instance().start();
        });
        t.join();
        ASSERT_NE(bonjour_service::instance().local_responder(), nullptr);
    }

    void start_receiver() {
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
        thread.run([] {});  // the start (and its registrations) has run
    }

    void expect_both_services(const std::string& host_name) {
        const std::string port = std::to_string(server->listen_port());
        auto seen = query({"_airplay._tcp.local", "_raop._tcp.local"});
        ASSERT_EQ(seen["PTR _airplay._tcp.local"], std::vector<std::string>{"Meeting Room._airplay._tcp.local"});
        ASSERT_EQ(seen["PTR _raop._tcp.local"].size(), 1u);
        const std::string raop = seen["PTR _raop._tcp.local"][0];
        ASSERT_EQ(raop.size(), std::string("A1B2C3D4E5F6@Meeting Room._raop._tcp.local").size());
        EXPECT_EQ(raop.substr(12), "@Meeting Room._raop._tcp.local");
        const std::string srv = "port=" + port + " target=" + host_name;
        EXPECT_EQ(seen["SRV Meeting Room._airplay._tcp.local"], std::vector<std::string>{srv});
        EXPECT_EQ(seen["SRV " + raop], std::vector<std::string>{srv});
        const std::string pk = test_support::to_hex(receiver_identity().public_key, 32);
        std::string mac;
        for (size_t i = 0; i < 12; i += 2) mac += (mac.empty() ? "" : ":") + raop.substr(i, 2);
        EXPECT_EQ(seen["TXT Meeting Room._airplay._tcp.local"],
                  std::vector<std::string>{"deviceid=" + mac + "|features=0x5A7FFFF7,0xC|model=AppleTV3,2|srcvers=220.68|"
                                           "pk=" + pk + "|vv=2|osvers=8.4.3|flags=0x44"});
        EXPECT_EQ(seen["TXT " + raop],
                  std::vector<std::string>{"tp=UDP|ft=0x5A7FFFF7,0xC|pk=" + pk +
                                           "|vs=220.68|vv=2|am=AppleTV3,2|da=true|et=3,5|cn=0,1,2,3|vn=65537|"
                                           "ov=8.4.3|sf=0x44|md=0,1,2"});
    }

    void TearDown() override {
        if (video) {
            video->stop();
            thread.run([] {});
            video = nullptr;
            thread.run([] {});
        }
        receiver_test::stop_server(thread, server);
        bonjour_service::instance().stop();
        avahi = test_support::child_process();
        dbus = test_support::child_process();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (made_ns) {
            run_program({"ip", "netns", "del", rx});
            run_program({"ip", "netns", "del", tx});
        }
        if (!dir.empty()) run_program({"rm", "-rf", dir});
    }

    std::map<std::string, std::vector<std::string>> query(const std::vector<std::string>& types) {
        std::vector<std::string> argv = {"ip", "netns", "exec", tx, test_support::python_path(),
                                         test_support::source_path("tests/as/vantor/server/receiver/mdns_query.py")};
        argv.insert(argv.end(), types.begin(), types.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::vector<std::string>> out;  // "PTR name" -> values
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            const size_t a = line.find(' '), b = line.find(' ', a + 1);
            // Names hold blanks; the value follows the ".local " of the name.
            const size_t end = line.find(".local ", a + 1);
            if (a == std::string::npos || end == std::string::npos) continue;
            (void)b;
            out[line.substr(0, end + 6)].push_back(line.substr(end + 7));
        }
        return out;
    }

    std::string rx, tx, veth_rx, veth_tx, dir, bus_address;
    bool made_ns = false;
    test_support::child_process dbus, avahi;
    receiver_test::server_thread thread;
    receiver_test::recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
    kpl::ref_auto_ptr<vn_airplay_server> video;
};

TEST_F(Discovery, ThroughAvahiDaemon) {
    start_avahi();
    start_receiver();
    expect_both_services("airplaytest.local");
}

TEST_F(Discovery, ThroughTheLocalResponderWithoutADaemon) {
    start_local_responder();
    start_receiver();
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    expect_both_services(std::string(name) + ".local");
    // The responder belongs to whoever started it (the host, before any
    // server): the server's stop leaves it running for the next share.
    receiver_test::stop_server(thread, server);
    EXPECT_TRUE(bonjour_service::instance().is_started());
    EXPECT_NE(bonjour_service::instance().local_responder(), nullptr);
}

// The HTTP video server advertises the AirPlay service alone, on its own
// port, with a password announced as such.
TEST_F(Discovery, HttpVideoServerAdvertisesOnlyAirPlay) {
    start_avahi();
    video.reset(new vn_airplay_server(thread.get(), 0));
    init.server_sink = &host;
    ASSERT_TRUE(video->start("1234", "Meeting Room", &init));
    thread.run([] {});
    ASSERT_NE(video->listen_port(), 0);
    auto seen = query({"_airplay._tcp.local"});
    ASSERT_EQ(seen["PTR _airplay._tcp.local"], std::vector<std::string>{"Meeting Room._airplay._tcp.local"});
    // Both services would be registered together: once AirPlay is seen, a few
    // seconds of asking for the audio service show it is not there.
    EXPECT_TRUE(query({"--seconds=3", "_raop._tcp.local"})["PTR _raop._tcp.local"].empty());
    EXPECT_EQ(seen["SRV Meeting Room._airplay._tcp.local"],
              std::vector<std::string>{"port=" + std::to_string(video->listen_port()) + " target=airplaytest.local"});
    ASSERT_EQ(seen["TXT Meeting Room._airplay._tcp.local"].size(), 1u);
    const std::string txt = seen["TXT Meeting Room._airplay._tcp.local"][0];
    EXPECT_NE(txt.find("|flags=0x4c|pin=1"), std::string::npos) << txt;
}

}  // namespace
