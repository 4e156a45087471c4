// Whether a test program started a thread. The ThreadSanitizer build leaves out
// the programs listed in tests/single_threaded.txt (it has nothing to check in
// a program that never starts a second thread; the AddressSanitizer build still
// runs them), and this census keeps that list honest:
//   - every test program counts the threads it starts (test_main defines
//     pthread_create in checked builds other than ThreadSanitizer's, before
//     the sanitizer's and the C library's own), and children started from the
//     same program (child_role.h) report theirs through a marker file;
//   - a listed program (CTest gives it VANTOR_SINGLE_THREADED=1) that started
//     a thread fails, naming the list it has to leave;
//   - a program of an area outside the threaded areas (CTest gives it
//     VANTOR_UNTHREADED_AREA=<label>), which the ThreadSanitizer build never
//     builds, fails as soon as it starts a thread, naming the area to add to
//     VANTOR_THREADED_LABELS: no threaded test can stay out of that build;
//   - with VANTOR_THREAD_CENSUS=<file>, every program appends a line
//     "<program> threaded", "<program> single" or, when a test failed or
//     skipped (it may not have reached its threads), "<program> incomplete"
//     to that file (scripts/thread-census builds the list from it). <program>
//     is VANTOR_CENSUS_NAME when CTest sets it (the test file's name, also
//     when a folder's files share one program), else the program's file name;
//   - the same for each test of the program ("<program> test <Suite.Name>
//     threaded", ...): a test counts as threaded when it started a thread,
//     when its suite's set-up did (that thread runs beside every test of the
//     suite while it lives), or when another thread was alive at its start or
//     end (a thread an earlier test left, a pool a library started lazily;
//     the check of a listed test below takes such a thread only when alive at
//     both, so a thread a moment late to end fails no run). The ThreadSanitizer build
//     leaves out the single-threaded tests of a threaded program listed in
//     tests/single_threaded_tests.txt (the rest of the program still runs
//     there), and a listed test that is threaded fails its program here, as
//     a listed program does.
// Only main's thread calls these.
#pragma once

#include <set>
#include <string>

namespace test_support {

class thread_census {
public:
    // At the start of main, before the tests start children.
    explicit thread_census(const char* argv0);
    ~thread_census();
    thread_census(const thread_census&) = delete;
    thread_census& operator=(const thread_census&) = delete;

    // After InitGoogleTest: watches each test (above).
    void watch_tests();

    // At the end of main, when every child is gone: records the program in the
    // census file when one was named, and returns false (after saying why) when
    // the program, or a test listed as single-threaded, started a thread.
    // `complete`: every test ran and passed.
    bool finish(bool complete);

private:
    class test_watch;

    bool threaded() const;
    void record(const std::string& line) const;

    std::string program_;
    std::string folder_;  // holds the marker file children create
    std::string marker_;
    std::set<std::string> listed_tests_;  // of this program, in tests/single_threaded_tests.txt
    bool child_started_ = false;          // a child's marker seen (and removed) between tests
    bool listed_test_threaded_ = false;
};

}  // namespace test_support
