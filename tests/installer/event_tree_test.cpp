// The job engine's traces with fake jobs.
#include "installer/event_tree.h"
#include "installer/install_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_trace;

struct FakeJob final : ITarnACIDEvent {
    FakeJob(std::string name, int failures, bool optional = false, bool safe = true)
        : name(std::move(name)), failuresLeft(failures), optional(optional), safe(safe) {}
    bool Execute(int32_t* error) override {
        g_trace.push_back("exec " + name);
        if (failuresLeft > 0) {
            --failuresLeft;
            *error = 10006;
            return false;
        }
        return true;
    }
    void Rollback() override { g_trace.push_back("undo " + name); }
    bool IsOptional() override { return optional; }
    bool CheckSafety(int32_t* error) override {
        *error = safe ? 0 : 10003;
        return safe;
    }
    std::string name;
    int failuresLeft;
    bool optional;
    bool safe;
};

struct CountingSink final : ITarnActionLoggerSink {
    void StepForward() override { ++forward; }
    void StepBack() override { ++back; }
    int forward = 0;
    int back = 0;
};

constexpr int kNever = 1000;

class EventTree : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace.clear();
        ResetInstallErrors();
    }
    CountingSink sink;
    ITarnActionLoggerSink* holder = &sink;
};

TEST_F(EventTree, SecondAttemptSucceedsAfterOneUndo) {
    CTarnEventItem root;
    root.AddEvent(new FakeJob("a", 1));
    int32_t error = 0;
    EXPECT_TRUE(ExecuteEventTree(&holder, &root, &error));
    EXPECT_EQ(g_trace, (std::vector<std::string>{"exec a", "undo a", "exec a"}));
    EXPECT_EQ(sink.forward, 1);
}

TEST_F(EventTree, JobThatNeverSucceedsRunsSixTimesAndUndoesItsNodeInExecutionOrder) {
    CTarnEventItem root;
    root.AddEvent(new FakeJob("a", 0));
    root.AddEvent(new FakeJob("b", 0));
    root.AddEvent(new FakeJob("x", kNever));
    root.AddEvent(new FakeJob("never", 0));
    int32_t error = 0;
    EXPECT_FALSE(ExecuteEventTree(&holder, &root, &error));
    EXPECT_EQ(error, 10006);
    const std::vector<std::string> expected = {"exec a", "exec b", "exec x", "undo x", "exec x", "exec x", "undo x",
                                               "exec x", "exec x", "undo x", "exec x", "undo a", "undo b"};
    EXPECT_EQ(g_trace, expected);
    EXPECT_EQ(sink.forward, 2);
    EXPECT_EQ(sink.back, 0);
}

TEST_F(EventTree, OptionalJobsCountAsDoneAndAreUndoneWithTheirNode) {
    CTarnEventItem root;
    auto* files = new CTarnEventItem();
    files->AddEvent(new FakeJob("f1", 0));
    files->AddEvent(new FakeJob("opt-unsafe", 0, true, false));
    files->AddEvent(new FakeJob("opt-fails", kNever, true));
    root.AddChild(files);
    auto* registry = new CTarnEventItem();
    registry->AddEvent(new FakeJob("r1", 0));
    registry->AddEvent(new FakeJob("r-bad", kNever));
    root.AddChild(registry);
    int32_t error = 0;
    EXPECT_FALSE(ExecuteEventTree(&holder, &root, &error));
    EXPECT_EQ(error, 10006);
    // The unsafe optional job never runs; the failing optional one is undone
    // once more with its node; the failing child undoes its own job, then the
    // root undoes the completed child.
    std::vector<std::string> expected = {"exec f1"};
    for (int pass = 0; pass < 3; ++pass) {
        for (const char* s : {"exec opt-fails", "undo opt-fails", "exec opt-fails"}) expected.push_back(s);
    }
    expected.push_back("exec r1");
    for (int pass = 0; pass < 3; ++pass) {
        for (const char* s : {"exec r-bad", "undo r-bad", "exec r-bad"}) expected.push_back(s);
    }
    for (const char* s : {"undo r1", "undo f1", "undo opt-unsafe", "undo opt-fails"}) expected.push_back(s);
    EXPECT_EQ(g_trace, expected);
    EXPECT_EQ(sink.forward, 4);
}

TEST_F(EventTree, OptionalFailureLeavesTheErrorAtZero) {
    CTarnEventItem root;
    root.AddEvent(new FakeJob("opt", 0, true, false));
    int32_t error = 0;
    EXPECT_TRUE(ExecuteEventTree(&holder, &root, &error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(g_trace.empty());
    EXPECT_EQ(sink.forward, 1);
}

TEST_F(EventTree, NullChildFailsItsNodeAndUndoesWhatItCompleted) {
    CTarnEventItem root;
    root.AddEvent(new FakeJob("a", 0));
    auto* child = new CTarnEventItem();
    child->AddEvent(new FakeJob("c", 0));
    root.AddChild(child);
    root.AddNullChildForTest();
    int32_t error = 0;
    EXPECT_FALSE(ExecuteEventTree(&holder, &root, &error));
    EXPECT_EQ(g_trace, (std::vector<std::string>{"exec a", "exec c", "undo a", "undo c"}));
}

TEST_F(EventTree, ArgumentRules) {
    CTarnEventItem empty;
    int32_t error = 0;
    EXPECT_TRUE(ExecuteEventTree(&holder, &empty, &error));
    EXPECT_EQ(sink.forward, 0);
    EXPECT_FALSE(ExecuteEventTree(&holder, nullptr, &error));
    EXPECT_EQ(error, 10001);
    EXPECT_EQ(InstallErrorCount(), 0u);
    error = 0;
    EXPECT_FALSE(ExecuteEventTree(nullptr, &empty, &error));
    EXPECT_EQ(error, 10002);
    InstallErrorRecord last;
    ASSERT_TRUE(GetLastInstallError(last));
    EXPECT_EQ(last.context, 14u);
    // A holder that holds no sink runs without progress.
    ITarnActionLoggerSink* none = nullptr;
    CTarnEventItem root;
    root.AddEvent(new FakeJob("a", 0));
    error = 0;
    EXPECT_TRUE(ExecuteEventTree(&none, &root, &error));
}

}  // namespace
