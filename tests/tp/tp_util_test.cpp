// The scope guard of the socket layer: both forms, armed or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tp/h/tp_util.h"

namespace {

std::vector<std::string> g_calls;

void close_one(void* arg) { g_calls.push_back("close " + std::string(static_cast<const char*>(arg))); }

intptr_t close_three(void* arg, intptr_t a, intptr_t b, intptr_t c) {
    g_calls.push_back("close3 " + std::string(static_cast<const char*>(arg)) + " " + std::to_string(a) + " " +
                      std::to_string(b) + " " + std::to_string(c));
    return a + b + c;
}

TEST(ScopeExit, RunsOnceWhenArmedAndPassesThreeArgumentsThrough) {
    g_calls.clear();
    char name[] = "h";
    {
        kpl::scope_exit_t g(&close_one, name);
        kpl::scope_exit_t none(&close_one, nullptr);  // not armed: nothing at the end
        EXPECT_FALSE(none.armed());
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"close h"}));

    g_calls.clear();
    {
        kpl::scope_exit_t g(&close_three, name);
        EXPECT_EQ(g(1, 2, 40), 43);
        EXPECT_FALSE(g.armed());
        // Spent: a second call answers the guard itself and runs nothing.
        EXPECT_EQ(g(5, 5, 5), reinterpret_cast<intptr_t>(&g));
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"close3 h 1 2 40"}));

    g_calls.clear();
    {
        kpl::scope_exit_t g(&close_three, name);  // never called: the end of the scope runs it
        kpl::scope_exit_t none(&close_three, nullptr);
        EXPECT_EQ(none(1, 2, 3), reinterpret_cast<intptr_t>(&none));
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"close3 h 0 0 0"}));

    g_calls.clear();
    {
        kpl::scope_exit_t g(&close_one, name);
        g.dismiss();
    }
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
