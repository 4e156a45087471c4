#include "common/platform/util/h/sys_info.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "tests/support/python.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

}  // namespace

TEST(SysInfoPaths, ExecutableNameAndFolder) {
    char buf[64];
    uint32_t len = sizeof buf;
    ASSERT_EQ(kpl::exe_name_of("C:\\Program Files\\app\\prog.setup.exe", buf, &len), 0);
    EXPECT_STREQ(buf, "prog");
    EXPECT_EQ(len, 5u);
    len = 4;
    EXPECT_EQ(kpl::exe_name_of("/opt/app/prog.setup.exe", buf, &len), 3);
    EXPECT_EQ(len, 5u);
    len = sizeof buf;
    ASSERT_EQ(kpl::exe_folder_of("/opt/app/prog.setup.exe", buf, &len), 0);
    EXPECT_STREQ(buf, "/opt/app/");
    EXPECT_EQ(kpl::get_exe_name(nullptr, &len), 2);

    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    char name[256];
    len = sizeof name;
    ASSERT_EQ(kpl::get_exe_name(name, &len), 0);
    EXPECT_EQ(std::string(name), self.filename().string().substr(0, self.filename().string().find('.')));
    len = sizeof name;
    ASSERT_EQ(kpl::get_exe_folder(name, &len), 0);
    EXPECT_EQ(std::string(name), self.parent_path().string() + "/");
    EXPECT_EQ(kpl::get_process_id(), static_cast<uint32_t>(::getpid()));
    EXPECT_GE(kpl::get_processor_count(), 1u);
}

TEST(SysInfoPaths, SplitPathAndFolders) {
    struct {
        const char* path;
        int rc;
        const char* folder;
        const char* file;
    } cases[] = {
        {"  /var/log/app.log \r\n", 0, "/var/log/", "app.log"},
        {"app.log", 0, "", "app.log"},
        {"/var/log/", 0, "/var/log/", ""},
        {"C:\\logs\\a.txt", 0, "C:\\logs\\", "a.txt"},
        {" \t\r\n", 2, "", ""},
    };
    for (const auto& c : cases) {
        char folder[32], file[32];
        uint32_t fl = sizeof folder, nl = sizeof file;
        ASSERT_EQ(kpl::split_path(c.path, folder, &fl, file, &nl), c.rc) << c.path;
        if (c.rc != 0) continue;
        EXPECT_STREQ(folder, c.folder) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
        EXPECT_EQ(fl, std::strlen(c.folder));
        EXPECT_EQ(nl, std::strlen(c.file));
    }
    char folder[4], file[32];
    uint32_t fl = sizeof folder, nl = sizeof file;
    EXPECT_EQ(kpl::split_path("/var/log/x", folder, &fl, file, &nl), 24);
    EXPECT_EQ(fl, 9u);
    EXPECT_STREQ(file, "x");

    char tmpl[] = "/tmp/sysinfo_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string deep = std::string(tmpl) + "/a/b/c";
    EXPECT_FALSE(kpl::is_directory(deep.c_str()));
    kpl::create_folders(deep.c_str());
    EXPECT_TRUE(kpl::is_directory(deep.c_str()));
    EXPECT_FALSE(kpl::is_file(deep.c_str()));
    ::setenv("XDG_DATA_HOME", (std::string(tmpl) + "/data").c_str(), 1);
    char app[256];
    uint32_t al = sizeof app;
    ASSERT_EQ(kpl::get_app_data_folder(app, &al), 0);
    EXPECT_EQ(std::string(app), std::string(tmpl) + "/data");
    EXPECT_TRUE(kpl::is_directory(app));  // created when missing
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(tmpl);
}

TEST(SysInfoAddresses, TextRoundTripAgainstPythonIpaddress) {
    const std::vector<std::string> texts = {
        "::", "::1", "1::", "fe80::1", "2001:db8::8a2e:370:7334", "2001:db8:0:0:1:0:0:1", "2001:0db8:0000:0000:0000:ff00:0042:8329",
        "1:2:3:4:5:6:7:8", "1:0:0:0:0:0:0:8", "0:0:0:0:0:0:0:1", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "ABCD:EF01::1", "1:0:2::3", "fe80::1%4", "[2001:db8::1]", "[::1]:8080",
        // not addresses
        "1:2:3:4:5:6:7:8:9", "12345::", "::g", "1.2.3.4", "", "[::1", "1:::2",
    };
    // Python says which are addresses and gives the compressed text.
    const std::string script = R"PY(
import ipaddress, sys
for line in sys.stdin.read().split("\n")[:-1]:
    t = line
    if t.startswith("["):
        t = t[1:t.index("]")] if "]" in t else "!"
    t = t.split("%")[0]
    try:
        print(str(ipaddress.IPv6Address(t)))
    except Exception:
        print("-")
)PY";
    auto want = lines(test_support::run_python(script, {}, {.input = join(texts)}).out);
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        uint8_t value[16];
        const bool ok = kpl::address_from_text(kpl::family_ipv6, texts[i].c_str(), value) == 1;
        EXPECT_EQ(kpl::is_ipv6_address(texts[i].c_str()), want[i] != "-") << texts[i];
        ASSERT_EQ(ok, want[i] != "-") << texts[i];
        if (!ok) continue;
        char out[65];
        ASSERT_NE(kpl::address_to_text(kpl::family_ipv6, value, out), nullptr);
        EXPECT_EQ(std::string(out), want[i]) << texts[i];
    }
    uint8_t v4[16] = {};
    ASSERT_EQ(kpl::address_from_text(kpl::family_ipv4, "10.1.2.3", v4), 1);
    char out[65];
    EXPECT_STREQ(kpl::address_to_text(kpl::family_ipv4, v4, out), "10.1.2.3");
    EXPECT_EQ(kpl::address_to_text(7, v4, out), nullptr);
    EXPECT_EQ(kpl::address_from_text(7, "10.1.2.3", v4), 0);
    kpl::clear_address(v4);
    EXPECT_EQ(v4[0] | v4[1] | v4[2] | v4[3], 0);
    EXPECT_TRUE(kpl::is_ipv4_address("10.1.2.3"));
    EXPECT_FALSE(kpl::is_ipv4_address("255.255.255.255"));
    EXPECT_FALSE(kpl::is_ipv4_address("::1"));
    EXPECT_EQ(kpl::colon_count("fe80::1:2"), 3);
}

TEST(SysInfoAddresses, Ipv6NormalisationAgainstPythonIpaddress) {
    const std::vector<std::string> texts = {
        "fe80::1%4", "::", "::1", "1::", "[2001:db8::1]", "2001:db8::8a2e:370:7334%eth0",
        "::ffff:1.2.3.4", "64:ff9b::192.0.2.33", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8",
        "a:b::c:d",
    };
    std::string normalised;
    for (const auto& t : texts) {
        std::string addr, zone;
        kpl::normalize_ipv6(t, addr, zone);
        EXPECT_EQ(addr.find("::"), std::string::npos) << t << " -> " << addr;
        size_t pct = t.find('%');
        EXPECT_EQ(zone, pct == std::string::npos ? "" : t.substr(pct + 1));
        normalised += addr + "\n";
    }
    std::string addr, zone;
    kpl::normalize_ipv6("fe80::1%4", addr, zone);
    EXPECT_EQ(addr, "fe80:0000:0000:0000:0000:0000:0000:1");
    EXPECT_EQ(zone, "4");
    // The normalised text must be the same address as the original.
    const std::string script = R"PY(
import ipaddress, sys
orig = sys.argv[1:]
got = sys.stdin.read().split("\n")[:-1]
for o, g in zip(orig, got):
    o = o.strip("[]").split("%")[0].replace("]", "")
    print("same" if ipaddress.IPv6Address(o) == ipaddress.IPv6Address(g) else "differ " + g)
)PY";
    auto verdict = lines(test_support::run_python(script, texts, {.input = normalised}).out);
    ASSERT_EQ(verdict.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(verdict[i], "same") << texts[i];
}

TEST(SysInfoAddresses, Ipv6WithEightColonsLosesOneColonOfTheGap) {
    struct row {
        const char* text;
        const char* address;
    };
    const row rows[] = {
        {"1:2:3:4:5:6::7:8", "1:2:3:4:5:6:7:8"},       // eight groups around "::"
        {"[1:2::3:4:5:6:7:8]%9", "1:2:3:4:5:6:7:8"},   // brackets and zone dropped first
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0000"},     // at an end "::" is one zero group
        {"::2:3:4:5:6:7:8", "0000:2:3:4:5:6:7:8"},
        {"1:2:3:4:5::6:7:8:9", "1:2:3:4:5:6:7:8:9"},   // no address, still one colon less
    };
    for (const row& r : rows) {
        std::string addr, zone;
        kpl::normalize_ipv6(r.text, addr, zone);
        EXPECT_EQ(addr, r.address) << r.text;
    }
}

TEST(SysInfoMatching, CidrAgainstPythonIpaddress) {
    std::mt19937 rng(7);
    std::vector<std::string> cases;
    auto ip = [&rng](uint32_t base, uint32_t spread) {
        uint32_t v = base ^ (rng() & spread);
        return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
               "." + std::to_string(v & 255);
    };
    for (int i = 0; i < 400; ++i) {
        uint32_t base = rng();
        uint32_t spread = 0xFFFFFFFFu >> (rng() % 33 == 32 ? 31 : rng() % 32);
        cases.push_back(ip(base, spread) + " " + ip(base, spread) + "/" + std::to_string(1 + rng() % 32));
    }
    const std::string script = R"PY(
import ipaddress, sys
for line in sys.stdin.read().split("\n")[:-1]:
    a, n = line.split(" ")
    print(1 if ipaddress.IPv4Address(a) in ipaddress.IPv4Network(n, strict=False) else 0)
)PY";
    auto want = lines(test_support::run_python(script, {}, {.input = join(cases)}).out);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string a = cases[i].substr(0, cases[i].find(' '));
        std::string n = cases[i].substr(cases[i].find(' ') + 1);
        ASSERT_EQ(kpl::address_matches(a, " " + n + " "), want[i] == "1") << cases[i];
    }
    EXPECT_TRUE(kpl::address_matches("10.1.2.3", "10.1.0.0/16"));
    EXPECT_FALSE(kpl::address_matches("10.1.2.3", "10.2.0.0/16"));
    EXPECT_TRUE(kpl::address_matches("10.1.2.3", "10.1.2.3/0"));  // /0 compares all 32 bits
    EXPECT_FALSE(kpl::address_matches("10.1.2.4", "10.1.2.3/0"));
    EXPECT_FALSE(kpl::address_matches("::1", "10.1.2.3/8"));
    EXPECT_TRUE(kpl::address_matches("host.example", "host.example"));
    EXPECT_TRUE(kpl::address_in_list("10.1.2.3", "192.168.0.0/16; 10.0.0.0/8", ';'));
    EXPECT_FALSE(kpl::address_in_list("10.1.2.3", "192.168.0.0/16; 11.0.0.0/8", ';'));
    EXPECT_FALSE(kpl::address_in_list("host", "host", ';'));
    std::vector<std::string> parts;
    kpl::split(" a ;b;; c ; ", ';', parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c", ""}));
}

TEST(SysInfoMatching, WildcardsAgainstFnmatch) {
    std::mt19937 rng(11);
    const char alphabet[] = "ab.";
    auto word = [&](size_t max, bool stars) {
        std::string s(rng() % (max + 1), ' ');
        for (auto& c : s) c = (stars && rng() % 4 == 0) ? '*' : alphabet[rng() % 3];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = word(8, false);
        std::string pattern = word(6, true);
        if (i % 3 == 0 && pattern.find('*') == std::string::npos) {
            // "?" patterns: only without "*"
            for (auto& c : pattern)
                if (rng() % 3 == 0) c = '?';
        }
        bool want = ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
        ASSERT_EQ(kpl::host_matches(text, pattern), want) << "text '" << text << "' pattern '" << pattern << "'";
    }
    EXPECT_TRUE(kpl::host_matches("a.example", "*.example"));
    EXPECT_FALSE(kpl::host_matches("a.example.org", "*.example"));
    EXPECT_TRUE(kpl::host_matches("abc", "a?c"));
    EXPECT_FALSE(kpl::host_matches("abcd", "a?c"));
    EXPECT_TRUE(kpl::host_matches("aaa", "*aa"));
    EXPECT_TRUE(kpl::host_in_list("x.local", "*.lan, *.local", ','));
    EXPECT_FALSE(kpl::host_in_list("x.org", "*.lan, *.local", ','));
}

TEST(SysInfoNumbers, RandomStaysInRange) {
    uint32_t seen_or = 0;
    for (int i = 0; i < 100000; ++i) {
        uint32_t r = kpl::util_rand();
        ASSERT_LE(r, 32767u);
        seen_or |= r;
    }
    EXPECT_EQ(seen_or, 32767u);
    uint32_t w[4];
    kpl::random128(w);
    for (uint32_t x : w) EXPECT_EQ(x & 0x80008000u, 0u);
}

TEST(SysInfoElapsed, StampsOnTheInjectedClock) {
    // The tick never runs backwards, so the manual clock starts ahead of the real one.
    compat::manual_clock clock(compat::monotonic_ms() + 1'000'000, 1'700'000'000'000'000);
    compat::scoped_clock_source use(clock);
    uint32_t stamp = 0;
    kpl::stamp_ms(stamp);
    clock.advance_ms(1000);
    EXPECT_EQ(kpl::elapsed_ms(stamp), 1000u);
    EXPECT_TRUE(kpl::passed_200ms(stamp));
    uint32_t now = 0;
    kpl::stamp_ms(now);
    uint32_t future = now + 5;
    EXPECT_EQ(kpl::elapsed_ms(future), 0u);
    EXPECT_EQ(future, now);

    uint64_t us = 0;
    kpl::stamp_us(us);
    clock.advance_ms(599'999);
    EXPECT_FALSE(kpl::more_than_600s(us));
    clock.advance_ms(1);
    EXPECT_TRUE(kpl::more_than_600s(us));
    EXPECT_EQ(kpl::elapsed_us(us), 600'000'000u);
    uint64_t now_us = 0;
    kpl::stamp_us(now_us);
    uint64_t later = now_us + 10'000'000;
    EXPECT_EQ(kpl::elapsed_us(later), 0u);
    EXPECT_EQ(later, now_us);
    later = now_us + 10'000'000;
    EXPECT_FALSE(kpl::more_than_600s(later));
    EXPECT_EQ(later, now_us);
}

TEST(SysInfoCpu, ThreadAndProcessUse) {
    EXPECT_EQ(kpl::thread_cpu_usage(::pthread_self(), 0), -1);  // sets the base
    // Burn 300 ms of this thread's CPU time, then report that the same 300 ms passed.
    timespec t0, t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    volatile uint64_t sink = 0;
    do {
        for (int i = 0; i < 100000; ++i) sink = sink + i;
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < 300);
    const int processors = static_cast<int>(kpl::get_processor_count());
    int use = kpl::thread_cpu_usage(::pthread_self(), 300);
    // All of one processor: 100 / processors, give or take the reading's slack.
    EXPECT_GE(use, 90 / processors);
    EXPECT_LE(use, 110 / processors + 1);

    EXPECT_EQ(kpl::process_cpu_usage(0, 0), -1);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    do {
        for (int i = 0; i < 100000; ++i) sink = sink + i;
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < 300);
    use = kpl::process_cpu_usage(0, 300);
    EXPECT_GE(use, 90 / processors);
    EXPECT_LE(use, 110 / processors + 1);
    EXPECT_EQ(kpl::process_cpu_usage(999999999, 100), -1);  // no such process
}

TEST(SysInfoSystem, Descriptions) {
    EXPECT_EQ(kpl::windows_description(6, 3, 1, 48, 0, true, false), "Windows 8.1, 64bits, An unknown product");
    EXPECT_EQ(kpl::windows_description(10, 0, 1, 48, 0, true, false), "Windows undefined");
    EXPECT_EQ(kpl::windows_description(6, 1, 3, 7, 0, false, false),
              "Windows Server 2008 R2Server Standard Edition (full installation)");
    EXPECT_EQ(kpl::windows_description(5, 2, 3, 0, 0x2000, false, false), "Windows Storage Server 2003");
    EXPECT_EQ(kpl::windows_description(5, 2, 3, 0, 0, false, true), "Windows Server 2003 R2");
    char buf[256];
    ASSERT_EQ(kpl::get_os_description(buf, sizeof buf), 0);
    utsname u;
    ::uname(&u);
    EXPECT_EQ(std::string(buf).rfind(std::string(u.sysname) + " " + u.release, 0), 0u) << buf;
    uint32_t major = 0, minor = 0, type = 0, info = 9, suite = 9;
    ASSERT_EQ(kpl::_get_system_info(&major, &minor, &type, &info, &suite), 0);
    EXPECT_TRUE(kpl::version_equals(major, minor, 0, 0));
    EXPECT_EQ(kpl::get_browser_engine_version_text(buf, 64), 2);
    ASSERT_EQ(kpl::get_browser_engine_version_text(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "not installed");
}
