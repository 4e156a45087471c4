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
//   - with VANTOR_THREAD_CENSUS=<file>, every program appends a line
//     "<program> threaded", "<program> single" or, when a test failed or
//     skipped (it may not have reached its threads), "<program> incomplete"
//     to that file (scripts/thread-census builds the list from it). <program>
//     is VANTOR_CENSUS_NAME when CTest sets it (the test file's name, also
//     when a folder's files share one program), else the program's file name.
// Only main's thread calls these.
#pragma once

#include <string>

namespace test_support {

class thread_census {
public:
    // At the start of main, before the tests start children.
    explicit thread_census(const char* argv0);
    ~thread_census();
    thread_census(const thread_census&) = delete;
    thread_census& operator=(const thread_census&) = delete;

    // At the end of main, when every child is gone: records the program in the
    // census file when one was named, and returns false (after saying why) when
    // the program is listed as single-threaded but started a thread. `complete`:
    // every test ran and passed.
    bool finish(bool complete);

private:
    bool threaded() const;

    std::string program_;
    std::string folder_;  // holds the marker file children create
    std::string marker_;
};

}  // namespace test_support
