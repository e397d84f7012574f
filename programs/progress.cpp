/*
 * Draws the bar by overwriting one terminal line: each update returns to the line's start, and the
 * width remembered in the bar lets the next update or the end blank out what is left over.
 */
#include "programs/progress.h"

#include <chrono>

double progress_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void progress_bar_begin(ProgressBar* bar, FILE* out, const char* label, uint64_t total) {
    *bar = ProgressBar{out, label, total, progress_seconds(), -1.0, 0};
}

void progress_bar_update(ProgressBar* bar, uint64_t done, bool force) {
    if (bar->out == nullptr) return;
    double now = progress_seconds();
    // A negative last_draw lets the first drawing through at once.
    if (!force && bar->last_draw >= 0 && now - bar->last_draw < 0.25) return;
    bar->last_draw = now;
    if (done > bar->total) done = bar->total;
    // An empty job counts as finished, which also avoids dividing by zero.
    double fraction = bar->total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(bar->total);
    double elapsed = now - bar->start;
    constexpr int kCells = 30;
    char cells[kCells + 1];
    int filled = static_cast<int>(fraction * kCells);
    for (int i = 0; i < kCells; ++i) cells[i] = i < filled ? '#' : '.';
    cells[kCells] = '\0';
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed / 1e6 : 0.0;
    unsigned seconds = static_cast<unsigned>(elapsed);
    int width = fprintf(bar->out, "\r%s [%s] %3u%%  %7.1f MB/s  %u:%02u", bar->label, cells,
                        static_cast<unsigned>(fraction * 100), rate, seconds / 60, seconds % 60);
    // Covers the tail of a longer line: after 62 characters, a line of 60 gets two spaces.
    for (int i = width; i < bar->width; ++i) fputc(' ', bar->out);
    if (width > 0) bar->width = width;
    fflush(bar->out);
}

void progress_bar_end(ProgressBar* bar) {
    if (bar->out == nullptr || bar->last_draw < 0) return;
    // Prints `width` spaces, then returns to the line's start.
    fprintf(bar->out, "\r%*s\r", bar->width, "");
    fflush(bar->out);
    bar->last_draw = -1.0;
}
