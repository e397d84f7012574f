// A one-line progress bar on a terminal: percentage, rate and elapsed
// time, redrawn at most four times a second, cleared when done. A bar
// given no stream (not a terminal, or quiet) draws nothing. One bar per
// thread; nothing is shared.
#pragma once
#include <cstdint>
#include <cstdio>

struct ProgressBar {
    FILE* out;          // null: draws nothing
    const char* label;  // shown in front of the bar
    uint64_t total;
    double start;       // seconds (progress_seconds)
    double last_draw;   // when the line was drawn last; negative: never
    int width;          // characters of the last line drawn
};

// Seconds on a clock that only moves forward.
double progress_seconds();

void progress_bar_begin(ProgressBar* bar, FILE* out, const char* label, uint64_t total);
// Redraws with `done` of `total` when a quarter second has passed since
// the last drawing (or always, with `force`).
void progress_bar_update(ProgressBar* bar, uint64_t done, bool force = false);
// Clears the line if one was drawn.
void progress_bar_end(ProgressBar* bar);
