// Command lists: run in order, every command destroyed, a false result does
// not stop the rest, an empty list stays empty.
#include <gtest/gtest.h>

#include <string>

#include "orrery/orrery/source/core/command_list.h"

namespace {

using namespace Orrery;

class recorded_cmd final : public ICmd {
public:
    recorded_cmd(std::string* log, char name, bool result) : log_(log), name_(name), result_(result) {}
    ~recorded_cmd() override { *log_ += '~', *log_ += name_; }
    bool Execute() override {
        *log_ += name_;
        return result_;
    }

private:
    std::string* log_;
    char name_;
    bool result_;
};

TEST(CommandList, RunsInOrderThenDestroysAll) {
    std::string log;
    CmdList list{new recorded_cmd(&log, 'a', true), new recorded_cmd(&log, 'b', false),
                 new recorded_cmd(&log, 'c', true)};
    RunAllInList(list);
    EXPECT_EQ(log, "abc~a~b~c");
    EXPECT_TRUE(list.empty());
    RunAllInList(list);
    DeleteAllInList(list);
    EXPECT_EQ(log, "abc~a~b~c");
    list.push_back(new recorded_cmd(&log, 'd', true));
    DeleteAllInList(list);
    EXPECT_EQ(log, "abc~a~b~c~d");  // destroyed without running
    EXPECT_TRUE(list.empty());
}

}  // namespace
