// The product's main road in one run: the meeting-client stand-in starts
// vantor and starts sharing; the AirPlay test sender finds the receiver by
// mDNS, pairs, sets up, mirrors an x264 clip and plays ALAC sound in real
// time; the meeting client gets the pictures as records 201 in
// "vantorasshm<pid>" and the sound as records 204 in the audio ring, and the
// host's window shows the picture. FFmpeg says what each picture must be.
// Then the ways a session ends early: a wrong password, the sender killed,
// the meeting client killed, sharing stopped mid-stream.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "tests/compat/window/xvfb_server.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/window_look_support.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

namespace {

constexpr const char* receiver = "E2E";

// The codes of `chain` among `codes`, in the order they came.
std::vector<uint32_t> only(const std::vector<uint32_t>& codes, const std::vector<uint32_t>& chain) {
    std::vector<uint32_t> out;
    for (uint32_t c : codes)
        if (std::find(chain.begin(), chain.end(), c) != chain.end()) out.push_back(c);
    return out;
}

class mirroring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!e2e::enter_test_network(why)) return;
        clip = std::make_unique<e2e::media>();
        if (!clip->make(why)) return;
        pulse = std::make_unique<e2e::pulse_server>();
        if (!pulse->start(why)) return;
        display = std::make_unique<window_test::xvfb>();
        if (!display->start(why)) return;
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ready = true;
    }
    static void TearDownTestSuite() {
        display.reset();
        pulse.reset();
        clip.reset();
    }
    void SetUp() override {
        if (!ready) VANTOR_SKIP_OR_FAIL() << why;
        // vantor is re-parented to us when the stand-in dies.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    // The stand-in with vantor, connected and sharing as `receiver`.
    void start_sharing(const std::string& password = "-") {
        std::string failed;
        ASSERT_TRUE(client.start({"--audio-dump", clip->dir + "/played.pcm"}, failed)) << failed;
        client.command("connect");
        ASSERT_EQ(client.wait_for("connect:"), "connect: status=0 context=true") << client.transcript();
        client.command(std::string("start ") + receiver + " " + password + " 640x360");
        ASSERT_EQ(client.wait_for("start:"), "start: status=0 result=true") << client.transcript();
    }
    std::vector<std::string> sender_args(const std::vector<std::string>& extra = {}) const {
        // Feedback as a device sends it: the receiver drops a session that
        // stays silent for 20 to 40 s, which a slow machine reaches.
        std::vector<std::string> args = {"--discover", receiver,          "--h264",     clip->h264, "--alac",
                                         clip->alac_frames, "--realtime", "--feedback", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Stops sharing, disconnects and quits: vantor must end by the exit event
    // with status 0 (a sanitizer's report would change it).
    void end_orderly() {
        client.command("stop");
        EXPECT_EQ(client.wait_for("stop:"), "stop: status=0 result=true") << client.transcript();
        client.command("disconnect");
        EXPECT_EQ(client.wait_for("disconnect:"), "disconnect: status=0 result=true") << client.transcript();
        client.command("quit");
        EXPECT_EQ(client.wait_for("vantor exited:"), "vantor exited: code 0") << client.transcript();
        client.read_to_end();
        EXPECT_EQ(client.reap(), 0);
    }
    // The index in the clip of each frame record's picture (-1: none of the clip's).
    std::vector<int> delivered_pictures() const {
        std::vector<int> out;
        for (const auto& line : client.lines("frame record:")) {
            const std::string md5 = e2e::word_after(line, "md5=");
            const auto it = std::find(clip->frame_md5.begin(), clip->frame_md5.end(), md5);
            out.push_back(it == clip->frame_md5.end() ? -1 : static_cast<int>(it - clip->frame_md5.begin()));
        }
        return out;
    }

    static inline std::string why;
    static inline bool ready = false;
    static inline std::unique_ptr<e2e::media> clip;
    static inline std::unique_ptr<e2e::pulse_server> pulse;
    static inline std::unique_ptr<window_test::xvfb> display;
    e2e::stand_in client;
    e2e::sender device;
};

TEST_F(mirroring, the_meeting_client_gets_every_delivered_picture_and_the_sound_and_the_window_shows_the_picture) {
    start_sharing();
    device.start(sender_args({"--hold"}));
    ASSERT_FALSE(device.wait_for("found").empty()) << device.output();
    ASSERT_FALSE(device.wait_for("holding").empty()) << device.output();

    // The last picture reaches the meeting client (pictures the graph had no
    // time for may be skipped on the way, never reordered or changed).
    const std::string last = clip->frame_md5.back();
    bool last_seen = false;
    while (!last_seen) {
        const std::string line = client.wait_for("frame record:");
        ASSERT_FALSE(line.empty()) << "the last picture never came\n" << client.transcript();
        last_seen = e2e::word_after(line, "md5=") == last;
    }
    // The window shows it (the render draws after the meeting client had it,
    // on a thread of lower priority: on a busy machine that may take long),
    // within 2 per channel of every pixel as drawn from FFmpeg's decoding of
    // that picture (tests/e2e/window_picture_oracle.py), at the window's
    // final size: on a busy machine the window grows after the last picture
    // came, and the redraw its paint asks for must stay (it used to be undone
    // by the end of that paint, leaving the picture at the old size in a
    // corner).
    e2e::window_look look;
    std::string drawn = "no window shows the last picture";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::patient_ms);
    for (;;) {
        look = e2e::look_at_windows(display->display(), clip->thumbs, e2e::media::thumb_width,
                                    e2e::media::thumb_height);
        if (look.picture == 89) {
            int width = 0, height = 0;
            const std::vector<uint8_t> rgb = e2e::window_rgb(display->display(), look.window, width, height);
            const std::string path = clip->dir + "/window.rgb";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
            test_support::run_options options;
            options.err_to_out = true;
            drawn = test_support::run_python_file(test_support::source_path("tests/e2e/window_picture_oracle.py"),
                                                  {path, std::to_string(width), std::to_string(height), clip->h264,
                                                   "89"},
                                                  options)
                        .out;
            if (drawn.rfind("ok ", 0) == 0) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(look.picture, 89) << "best match " << look.psnr << " dB in a " << look.width << "x" << look.height
                                << " window";
    RecordProperty("window_psnr", std::to_string(look.psnr));
    EXPECT_EQ(drawn.substr(0, 3), "ok ") << drawn << " in a " << look.width << "x" << look.height << " window";
    std::cout << "window: " << drawn;

    device.release();
    EXPECT_EQ(device.finish(), 0) << device.output();
    EXPECT_FALSE(client.wait_for("sink notify client=1 code=776").empty()) << client.transcript();
    end_orderly();

    const std::vector<int> pictures = delivered_pictures();
    ASSERT_FALSE(pictures.empty());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_GE(pictures[i], 0) << "frame record " << i << " is no picture of the clip";
        if (i > 0) {
            EXPECT_GT(pictures[i], pictures[i - 1]) << "frame record " << i << " out of order";
        }
    }
    EXPECT_EQ(pictures.back(), 89);
    std::cout << "pictures delivered: " << pictures.size() << " of 90\n";
    // The record's own sequence numbers count from 0 without a gap.
    const auto records = client.lines("frame record:");
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(e2e::number_after(records[i], "sequence="), i);
    }

    // The sound: the engine plays on the meeting client's behalf at its
    // device's 48 kHz, so the records hold the source resampled; FFmpeg's
    // resampler is the oracle (on these sweeps the two filters agree to
    // about 80 dB; the played sound is held within 60 dB of the source, with
    // at most 40 ms of concealment at one place and 100 ms in all, and the
    // silence played while the stream came late - a busy machine holds the
    // sender back - at most 1 s in all). The first two packets are left out:
    // there both filters start from silence and differ most.
    const auto ring = client.lines("audio ring closed:");
    ASSERT_EQ(ring.size(), 1u) << client.transcript();
    const std::string format = e2e::word_after(ring[0], "format=");
    ASSERT_EQ(format.substr(format.find('/')), "/2/16") << ring[0];
    test_support::run_options options;
    options.err_to_out = true;
    const auto sound = test_support::run_python_file(
        test_support::source_path("tests/e2e/played_sound_oracle.py"),
        {clip->dir + "/played.pcm", clip->dir + "/source.pcm", "44100", format.substr(0, format.find('/')), "704"},
        options);
    EXPECT_EQ(sound.out.substr(0, 3), "ok ") << sound.out;
    std::cout << "sound: " << sound.out;
    EXPECT_NE(ring[0].find(" gaps=0"), std::string::npos) << ring[0];
    EXPECT_EQ(ring[0].find("malformed"), std::string::npos) << ring[0];

    // The notifications, in the order the host sends them: connect; the start
    // (window, result, receiver); the session's video becoming active, its
    // mapping, the mapping closed and the video inactive at TEARDOWN; the
    // audio mapping from the first sound until the host object goes.
    const auto codes = e2e::notification_codes(client.lines("sink notify client=1"));
    EXPECT_EQ(only(codes, {769, 770, 772, 773, 771, 775, 1000, 1001, 776}),
              (std::vector<uint32_t>{769, 770, 772, 773, 771, 775, 1000, 1001, 776}))
        << client.transcript();
    EXPECT_EQ(only(codes, {773, 1002, 776, 1003}), (std::vector<uint32_t>{773, 1002, 776, 1003})) << client.transcript();
}

TEST_F(mirroring, with_a_password_a_sender_without_it_gets_nowhere_and_one_with_it_mirrors) {
    start_sharing("4321");
    device.start(sender_args());
    // Pairing is answered before the password is asked for; the first request
    // after it is refused, and the sender never sets up a stream.
    EXPECT_NE(device.finish(), 0) << device.output();
    EXPECT_NE(device.output().find("401 Unauthorized"), std::string::npos) << device.output();
    EXPECT_EQ(device.output().find("\nsetup "), std::string::npos) << device.output();
    EXPECT_EQ(device.output().find("mirrored"), std::string::npos) << device.output();

    e2e::sender with_password;
    with_password.start(sender_args({"--password", "4321", "--hold"}));
    ASSERT_FALSE(with_password.wait_for("holding").empty()) << with_password.output();
    bool last_seen = false;
    while (!last_seen) {
        const std::string line = client.wait_for("frame record:");
        ASSERT_FALSE(line.empty()) << client.transcript();
        last_seen = e2e::word_after(line, "md5=") == clip->frame_md5.back();
    }
    with_password.release();
    EXPECT_EQ(with_password.finish(), 0) << with_password.output();
    end_orderly();
    // Nothing of the first sender's attempt reached the meeting client: the
    // video became active once, for the second sender.
    const auto codes = e2e::notification_codes(client.lines("sink notify client=1"));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 775u), 1);
    for (int p : delivered_pictures()) EXPECT_GE(p, 0);
}

TEST_F(mirroring, killing_the_sender_mid_stream_leaves_the_host_ready_for_the_next_one) {
    start_sharing();
    device.start(sender_args());
    ASSERT_FALSE(client.wait_for("frame record:").empty()) << client.transcript();
    device.kill_now();
    device.finish();
    const std::size_t before = client.lines("frame record:").size();
    // The next device finds the receiver again and mirrors to its last picture.
    e2e::sender again;
    again.start(sender_args({"--hold"}));
    ASSERT_FALSE(again.wait_for("holding").empty()) << again.output();
    bool last_seen = false;
    while (!last_seen) {
        const std::string line = client.wait_for("frame record:");
        ASSERT_FALSE(line.empty()) << client.transcript();
        last_seen = e2e::word_after(line, "md5=") == clip->frame_md5.back();
    }
    EXPECT_GT(client.lines("frame record:").size(), before);
    again.release();
    EXPECT_EQ(again.finish(), 0) << again.output();
    end_orderly();
    for (int p : delivered_pictures()) EXPECT_GE(p, 0);
}

// The meeting client killed while a device mirrors: the host sees its
// launcher gone and ends by itself (the rundown of the dead connection stops
// sharing first). Returns vantor's wait status, with what it said on its way out.
int kill_the_meeting_client_mid_stream(e2e::stand_in& client, e2e::sender& device,
                                       const std::vector<std::string>& args) {
    device.start(args);
    EXPECT_FALSE(client.wait_for("frame record:").empty()) << client.transcript();
    const pid_t host = client.host_pid();
    client.kill_now();
    // The host shares the stand-in's output: read to its end, which comes
    // when the host has ended too, keeping what it said on its way out.
    client.read_to_end();
    int status = 0;
    EXPECT_TRUE(e2e::collected(host, e2e::patient_ms / 1000, status)) << client.transcript();
    client.reap();
    device.finish();
    return status;
}

TEST_F(mirroring, killing_the_meeting_client_mid_stream_ends_the_host_without_a_crash) {
    start_sharing();
    const int status = kill_the_meeting_client_mid_stream(client, device, sender_args());
    EXPECT_TRUE(WIFEXITED(status)) << "vantor ended by signal " << WTERMSIG(status) << "\n" << client.transcript();
}

// With a device still sending sound, datagrams from it keep arriving while
// the servers close their UDP media ports: a peer accepted in that moment must
// be closed too, or it and the port's listener hold each other (with the
// worker and network threads) and LeakSanitizer reports them (exit status 1).
TEST_F(mirroring, killing_the_meeting_client_mid_stream_leaves_no_leak) {
    start_sharing();
    const int status = kill_the_meeting_client_mid_stream(client, device, sender_args());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << client.transcript();
}

TEST_F(mirroring, stopping_sharing_mid_stream_ends_the_session_cleanly) {
    start_sharing();
    device.start(sender_args());
    ASSERT_FALSE(client.wait_for("frame record:").empty()) << client.transcript();
    client.command("stop");
    EXPECT_EQ(client.wait_for("stop:"), "stop: status=0 result=true") << client.transcript();
    // The sender's connections are dropped: it ends.
    EXPECT_NE(device.finish(), -1) << device.output();
    client.command("disconnect");
    EXPECT_EQ(client.wait_for("disconnect:"), "disconnect: status=0 result=true") << client.transcript();
    client.command("quit");
    EXPECT_EQ(client.wait_for("vantor exited:"), "vantor exited: code 0") << client.transcript();
    client.read_to_end();
    for (int p : delivered_pictures()) EXPECT_GE(p, 0);
}

}  // namespace
