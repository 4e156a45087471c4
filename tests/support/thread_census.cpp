#include "tests/support/thread_census.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "compat/memory/sanitizers.h"

namespace {

constexpr const char* kMarkerVariable = "VANTOR_THREAD_MARKER";
constexpr const char* kListedVariable = "VANTOR_SINGLE_THREADED";
// The test area of a program outside the threaded areas (CTest sets it).
constexpr const char* kUnthreadedAreaVariable = "VANTOR_UNTHREADED_AREA";
constexpr const char* kCensusVariable = "VANTOR_THREAD_CENSUS";
// Single-threaded tests of threaded programs, "<program> <Suite.Name>" a line.
constexpr const char* kListedTestsFile = "tests/single_threaded_tests.txt";

std::atomic<int> threads_started{0};

bool listed_single_threaded() {
    const char* listed = std::getenv(kListedVariable);
    return listed != nullptr && std::string_view(listed) == "1";
}

// The area of a program the ThreadSanitizer build never runs, or null.
const char* unthreaded_area() {
    const char* area = std::getenv(kUnthreadedAreaVariable);
    return area != nullptr && *area != '\0' ? area : nullptr;
}

// Threads alive now besides main's (the count above misses threads the C library
// starts inside itself).
bool other_threads_alive() {
    std::error_code ec;
    int tasks = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++tasks;
    return tasks > 1;
}

// The tests of `program` listed in the source tree's kListedTestsFile (none when
// CTest did not name the source tree).
std::set<std::string> listed_tests(const std::string& program) {
    std::set<std::string> tests;
    const char* source = std::getenv("VANTOR_SOURCE_DIR");
    if (source == nullptr || *source == '\0') return tests;
    std::ifstream in(std::string(source) + "/" + kListedTestsFile);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name, test;
        if (words >> name >> test && name == program) tests.insert(test);
    }
    return tests;
}

}  // namespace

#if !defined(VANTOR_WITH_TSAN)
// AddressSanitizer's own pthread_create. GCC's runtime is a library of its
// own, next after the program; clang's is linked into the program, where
// this definition replaces its (weak) one: the next definition is then the C
// library's, and a thread started there would be unknown to the sanitizer
// (its stack and thread-local blocks never searched for pointers, so what
// they alone hold reported as leaked). Null without the sanitizer.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

// Every thread the program or a library it loads starts through the C library's
// pthread_create comes here first (the test programs export this definition:
// tests/support/CMakeLists.txt), then goes on to the next definition: the
// sanitizer's when there is one, else the C library's.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = __interceptor_pthread_create != nullptr
                                 ? &__interceptor_pthread_create
                                 : reinterpret_cast<create_fn>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (threads_started.fetch_add(1) == 0) {
        // A child of the program tells the parent through the marker file.
        if (const char* marker = std::getenv(kMarkerVariable)) {
            const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
    }
    if (next == nullptr) return EAGAIN;
    return next(thread, attr, start, arg);
}
#endif

namespace test_support {

thread_census::thread_census(const char* argv0) : program_(std::filesystem::path(argv0).filename().string()) {
    // A folder's grouped program runs each test file under that file's own name.
    if (const char* name = std::getenv("VANTOR_CENSUS_NAME"); name != nullptr && *name != '\0') program_ = name;
    listed_tests_ = listed_tests(program_);
    if (!listed_single_threaded() && unthreaded_area() == nullptr && listed_tests_.empty() &&
        std::getenv(kCensusVariable) == nullptr)
        return;
    if (const char* inherited = std::getenv(kMarkerVariable)) {
        // This program was started by a test program: its threads count as the parent's.
        marker_ = inherited;
        return;
    }
    char folder[] = "/tmp/vantor-threads-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    marker_ = folder_ + "/started";
    ::setenv(kMarkerVariable, marker_.c_str(), 1);
}

thread_census::~thread_census() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

// Watches each test: whether it started a thread (here or in a child of the
// program), or ran while another thread was alive. GoogleTest owns it once
// appended to its listeners; it calls it on main's thread.
class thread_census::test_watch : public ::testing::EmptyTestEventListener {
public:
    explicit test_watch(thread_census& census) : census_(census) {}

    void OnTestSuiteStart(const ::testing::TestSuite&) override {
        suite_started_before_ = threads_started.load();
        first_test_of_suite_ = true;
        suite_threaded_ = false;
    }

    void OnTestStart(const ::testing::TestInfo&) override {
        // A thread the suite's set-up started runs beside every test of the
        // suite, for as long as it lives: each of them counts as threaded,
        // however soon the thread ends.
        if (first_test_of_suite_) suite_threaded_ = threads_started.load() != suite_started_before_;
        first_test_of_suite_ = false;
        started_before_ = threads_started.load();
        census_.child_started_ = census_.child_started_ || child_marked();
        if (!census_.marker_.empty()) {
            std::error_code ec;
            std::filesystem::remove(census_.marker_, ec);
        }
        alive_at_start_ = other_threads_alive();
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const bool child = child_marked();
        census_.child_started_ = census_.child_started_ || child;
        const bool alive_at_end = other_threads_alive();
        // What the test (or its suite's set-up) started itself is certain; a
        // thread alive beside it may be one an earlier test left that was
        // just ending. The census takes both; the check of a listed test
        // takes a thread alive beside it only when alive at both ends, so
        // that a thread ending a moment late does not fail a run.
        const bool started = suite_threaded_ || child || threads_started.load() != started_before_;
        const bool threaded = started || alive_at_start_ || alive_at_end;
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        const ::testing::TestResult& result = *info.result();
        const bool complete = result.Passed() && !result.Skipped();
        census_.record(census_.program_ + " test " + name +
                       (threaded   ? " threaded\n"
                        : complete ? " single\n"
                                   : " incomplete\n"));
        if ((started || (alive_at_start_ && alive_at_end)) && census_.listed_tests_.count(name) != 0) {
            std::fprintf(stderr,
                         "%s: the test %s started a thread (or its suite's set-up did, or a thread ran beside "
                         "it) but is listed in %s, so the ThreadSanitizer build leaves it out: take it off that "
                         "list\n",
                         census_.program_.c_str(), name.c_str(), kListedTestsFile);
            census_.listed_test_threaded_ = true;
        }
    }

private:
    bool child_marked() const {
        std::error_code ec;
        return !census_.marker_.empty() && std::filesystem::exists(census_.marker_, ec);
    }

    thread_census& census_;
    int started_before_ = 0;
    bool alive_at_start_ = false;
    int suite_started_before_ = 0;
    bool first_test_of_suite_ = false;
    bool suite_threaded_ = false;
};

void thread_census::watch_tests() { ::testing::UnitTest::GetInstance()->listeners().Append(new test_watch(*this)); }

bool thread_census::threaded() const {
    std::error_code ec;
    return threads_started.load() > 0 || child_started_ || (!marker_.empty() && std::filesystem::exists(marker_, ec)) ||
           other_threads_alive();
}

void thread_census::record(const std::string& line) const {
    const char* census = std::getenv(kCensusVariable);
    if (census == nullptr) return;
    const int fd = ::open(census, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

bool thread_census::finish(bool complete) {
    const bool started = threaded();
    record(program_ + (started ? " threaded\n" : complete ? " single\n" : " incomplete\n"));
    if (listed_test_threaded_) return false;
    if (started && listed_single_threaded()) {
        std::fprintf(stderr,
                     "%s started a thread but is listed in tests/single_threaded.txt, so the ThreadSanitizer "
                     "build leaves it out: take it off that list\n",
                     program_.c_str());
        return false;
    }
    if (started && unthreaded_area() != nullptr) {
        std::fprintf(stderr,
                     "%s started a thread but its area \"%s\" is not in VANTOR_THREADED_LABELS "
                     "(cmake/vantor_test.cmake), so the ThreadSanitizer build never runs it: add the area "
                     "there\n",
                     program_.c_str(), unthreaded_area());
        return false;
    }
    return true;
}

}  // namespace test_support
