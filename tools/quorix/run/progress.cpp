/*
 * Keeps one status line on standard error redrawn in place, erasing what a longer text left
 * behind; whether a bar draws is settled at construction, and finishing it ends its drawing for
 * good.
 */
#include "run/progress.hpp"

#include <cstdio>

#include <unistd.h>

namespace quorix_tools {

namespace {

bool silenced = false;

}  // namespace

bool progress::enabled() {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal && !silenced;
}

// Bars already active keep drawing, so call this before making them.
void progress::silence() { silenced = true; }

progress::progress(std::string label, std::uint64_t total, bool shown)
    : label_(std::move(label)), total_(total), active_(shown && enabled()), last_draw_() {
    if (active_) draw(0);
}

progress::~progress() { finish(); }

void progress::update(std::uint64_t done) {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total skips the 100 ms limit, so the full bar is drawn.
    if (done < total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    draw(done);
}

void progress::draw(std::uint64_t done) {
    last_draw_ = std::chrono::steady_clock::now();
    if (total_ == 0) {
        std::fprintf(stderr, "\r%s...\033[K", label_.c_str());
    } else {
        constexpr int width = 30;
        // A count past the total is held at 1; 50 of 200 fills 7.5 places, cut to 7, and shows
        // 25%.
        const double fraction = done >= total_ ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
        const int filled = static_cast<int>(fraction * width);
        char bar[width + 1];
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        std::fprintf(stderr, "\r%s [%s] %3d%% %llu/%llu\033[K", label_.c_str(), bar, static_cast<int>(fraction * 100),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_));
    }
    std::fflush(stderr);
}

void progress::finish() {
    // The destructor calls this again after an explicit finish, which must not erase text printed
    // since.
    if (!active_) return;
    active_ = false;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

}  // namespace quorix_tools
