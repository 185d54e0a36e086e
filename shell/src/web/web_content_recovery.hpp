// web_content_recovery.hpp — what window "main" remembers of its web-content process ending: the recent
// terminations and whether recovery gave up.
#pragma once
#include <chrono>
#include <deque>

namespace velloro::shell::web::web_content_recovery {

struct WebContentRecovery {
    std::deque<std::chrono::steady_clock::time_point> terminations;
    bool gave_up = false;

    void clear() noexcept {
        terminations.clear();
        gave_up = false;
    }
};

}  // namespace velloro::shell::web::web_content_recovery
