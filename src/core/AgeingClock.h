#pragma once

// Engine internals: the clock the download folders are aged by.

#include <ctime>
#include <optional>

namespace zr::portal {

// The time the download folders are aged at: the clock's, unless a test set another.
time_t ageingTime();

// Test seam: the download folders are aged as at now while it lives, then by the clock again. A
// test cannot set a file's change time back, so it moves this clock forward instead.
class ScopedAgeingTime {
public:
    explicit ScopedAgeingTime(time_t now);
    ~ScopedAgeingTime();
    ScopedAgeingTime(const ScopedAgeingTime&) = delete;
    ScopedAgeingTime& operator=(const ScopedAgeingTime&) = delete;

private:
    std::optional<time_t> previous_;
};

} // namespace zr::portal
