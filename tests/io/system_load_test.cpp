#include "io/system_load.hpp"

#include <gtest/gtest.h>

// The runnable count of /proc/loadavg, and nothing from text that is not
// of its shape.
TEST(SystemLoad, RunnableTasks) {
    const struct {
        const char* text;
        long runnable;
    } cases[] = {
        {"0.50 0.40 0.30 3/345 12345\n", 3},
        {"12.00 8.00 4.00 17/2048 99\n", 17},
        {"0.00 0.00 0.00 1/1 1", 1},
        {"0.50 0.40 0.30 x/345 12345\n", 0},
        {"0.50 0.40 0.30 3", 0},
        {"0.50 0.40", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(runnable_tasks(c.text), c.runnable) << c.text;
}
