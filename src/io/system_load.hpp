// What the kernel says of the machine's load.
#pragma once

#include <charconv>
#include <string_view>

// The tasks that can run now, from /proc/loadavg's text ("0.50 0.40 0.30
// 3/345 12345": the 3); 0 where the text does not say.
inline long runnable_tasks(std::string_view loadavg) {
    size_t field = 0;
    size_t at = 0;
    while (field < 3 && at < loadavg.size()) {
        at = loadavg.find(' ', at);
        if (at == std::string_view::npos) return 0;
        ++at;
        ++field;
    }
    long runnable = 0;
    const auto [end, error] = std::from_chars(loadavg.data() + at, loadavg.data() + loadavg.size(), runnable);
    if (error != std::errc() || end == loadavg.data() + loadavg.size() || *end != '/') return 0;
    return runnable;
}
