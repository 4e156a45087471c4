// The sound oracle of the end-to-end test (tests/e2e/played_sound_oracle.py)
// on played sound made by FFmpeg from the same source
// (tests/e2e/played_sound_cases.py): it accepts the source played whole and
// the engine's legitimate adaptations - silence played while the stream came
// late, however long the wait at one place, a little concealment - and refuses
// every fault of the stream: a packet lost, repeated or out of order, sound
// replaced, noise put in, frames cut so that the rest lies a part of an output
// sample off, and more waiting than a busy machine explains.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

namespace {

TEST(played_sound_oracle, accepts_the_whole_source_and_late_streams_and_refuses_every_fault) {
    struct verdict {
        const char* played;
        bool accepted;
    };
    const verdict cases[] = {
        {"whole", true},
        {"30 ms of silence put in", true},
        {"stream late by 300 ms", true},
        {"stream late twice by 450 ms", true},
        {"stream late by 20 ms at the start", true},
        {"first packets halved", false},
        {"packet lost", false},
        {"packet repeated", false},
        {"packets swapped", false},
        {"sound replaced by 300 ms of silence", false},
        {"60 ms of noise put in", false},
        {"stream late by 1.2 s", false},
    };
    test_support::temp_dir folder;
    ASSERT_FALSE(folder.path().empty());
    test_support::run_options options;
    options.err_to_out = true;
    for (const verdict& c : cases) {
        const auto made = test_support::run_python_file(test_support::source_path("tests/e2e/played_sound_cases.py"),
                                                        {c.played, folder.path()}, options);
        if (made.out == "no ffmpeg\n") VANTOR_SKIP_OR_FAIL() << "ffmpeg is missing (scripts/setup)";
        ASSERT_EQ(made.out, "made\n") << c.played;
        const auto judged = test_support::run_python_file(
            test_support::source_path("tests/e2e/played_sound_oracle.py"),
            {folder.path() + "/played.pcm", folder.path() + "/source.pcm", "44100", "48000", "704"}, options);
        EXPECT_EQ(judged.out.substr(0, 3) == "ok ", c.accepted) << c.played << ": " << judged.out;
    }
}

}  // namespace
