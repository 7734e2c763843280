// A progress bar on standard error, drawn only when standard error is a terminal and
// the user has not asked for silence (--quiet).
#ifndef QUORIX_TOOLS_RUN_PROGRESS_HPP
#define QUORIX_TOOLS_RUN_PROGRESS_HPP

#include <chrono>
#include <cstdint>
#include <string>

namespace quorix_tools {

class progress {
public:
    // total 0 shows the label alone, for work whose amount is unknown; `shown` false
    // draws nothing.
    progress(std::string label, std::uint64_t total, bool shown = true);
    ~progress();  // clears the line
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    void update(std::uint64_t done);
    void finish();

    // Whether progress, and the closing summary, are shown on standard error.
    static bool enabled();
    static void silence();

private:
    void draw(std::uint64_t done);

    std::string label_;
    std::uint64_t total_;
    bool active_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace quorix_tools

#endif
