// The README's demonstration, run as it says: `scripts/run` builds (here:
// checks) the host and the stand-in, makes the demonstration clip and starts
// sharing as "Living-Room"; the project's test sender mirrors the clip and
// the tone into it with the README's command line; every frame record's MD5
// must be one of ffmpeg's framemd5 of the clip, in order, up to the last
// picture. Without a terminal the run ends itself after its 60 seconds
// (stop, disconnect, quit), and the host must end with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/child_process.h"
#include "tests/support/framemd5.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

namespace {

// A test that cannot run fails under CI, and is skipped elsewhere.
#define DEMO_CANNOT_RUN(why) VANTOR_SKIP_OR_FAIL() << (why)

// Every line of the run's output, read until `prefix` starts one or the
// output ends or the time is up (then "").
std::string read_until(test_support::child_process& run, const std::string& prefix,
                       std::chrono::steady_clock::time_point deadline, std::vector<std::string>& seen) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string line;
        const bool whole = run.read_line(line, static_cast<int>(left.count()));
        if (whole || !line.empty()) seen.push_back(line);
        if (!whole) return "";
        if (const size_t at = e2e::line_prefix_at(line, prefix); at != std::string::npos) return line.substr(at);
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(run_demo, the_readme_demonstration_mirrors_the_clip_and_ends_by_itself) {
    std::string why;
    const char* build = std::getenv("VANTOR_RUN_BUILD");
    if (!build || !*build) DEMO_CANNOT_RUN("VANTOR_RUN_BUILD names no build folder");
    if (!e2e::enter_test_network(why)) DEMO_CANNOT_RUN(why);
    e2e::pulse_server pulse;
    if (!pulse.start(why)) DEMO_CANNOT_RUN(why);
    ::unsetenv("DISPLAY");  // headless, as the README says the host runs without a display

    const std::string demo = std::string(build) + "/demo";
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;  // not a terminal: the run ends itself after 60 s
    o.err = test_support::stream::to_out;
    test_support::child_process run({test_support::source_path("scripts/run")}, o);
    ASSERT_TRUE(run.started());
    std::vector<std::string> seen;
    // Building is a check of an up-to-date build; making the clip takes seconds.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(read_until(run, "vantor is sharing as \"Living-Room\"",
                            start + std::chrono::milliseconds(e2e::patient_ms), seen)
                     .empty())
        << joined(seen);
    ASSERT_FALSE(read_until(run, "start: status=0 result=true", start + std::chrono::milliseconds(e2e::patient_ms), seen)
                     .empty())
        << joined(seen);

    // The README's sender command line, holding the session (--hold) until
    // the last picture came: a session that ends at once may leave the
    // pictures still on their way undrawn.
    test_support::run_options ro;
    ro.capture_err = true;
    const auto md5 =
        test_support::run_program({"ffmpeg", "-v", "error", "-i", demo + "/clip.264", "-f", "framemd5", "-"}, ro);
    ASSERT_EQ(md5.status, 0) << md5.err;
    const std::vector<std::string> want = test_support::framemd5_digests(md5.out);
    ASSERT_EQ(want.size(), 300u);
    e2e::sender device;
    device.start({"--discover", "Living-Room", "--h264", demo + "/clip.264", "--alac", demo + "/sound.pcm",
                  "--realtime", "--hold"});
    EXPECT_FALSE(device.wait_for("holding").empty()) << device.output();
    for (;;) {
        const std::string line =
            read_until(run, "frame record:", std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::patient_ms),
                       seen);
        if (line.empty() || e2e::word_after(line, "md5=") == want.back()) break;
    }
    device.release();
    EXPECT_EQ(device.finish(), 0) << device.output();

    // The run ends by itself: stop, disconnect and quit after its 60 seconds.
    const std::string exited =
        read_until(run, "vantor exited:", std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::patient_ms),
                   seen);
    EXPECT_EQ(exited, "vantor exited: code 0") << joined(seen);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::patient_ms);
    read_until(run, "\x01", end, seen);  // to the end of its output
    EXPECT_EQ(run.wait(), 0) << joined(seen);

    int previous = -1, records = 0;
    for (const auto& line : seen) {
        if (e2e::line_prefix_at(line, "frame record:") == std::string::npos) continue;
        ++records;
        const std::string got = e2e::word_after(line, "md5=");
        int index = -1;
        for (std::size_t i = static_cast<std::size_t>(previous + 1); i < want.size(); ++i)
            if (want[i] == got) {
                index = static_cast<int>(i);
                break;
            }
        EXPECT_GT(index, previous) << "frame record " << records << " is no later picture of the clip: " << line;
        if (index > previous) previous = index;
    }
    std::cout << "pictures delivered: " << records << " of " << want.size() << "\n";
    EXPECT_GT(records, 0) << joined(seen);
    EXPECT_EQ(previous, static_cast<int>(want.size()) - 1) << "the last picture never came\n" << joined(seen);
}

}  // namespace
