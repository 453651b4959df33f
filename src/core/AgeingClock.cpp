/*
 * Keeps one process-wide override of the current time behind a mutex. A scope swaps its time in
 * and puts the previous one back when destroyed, so nested scopes must end in reverse order.
 */
#include "AgeingClock.h"

#include <mutex>
#include <utility>

namespace zr::portal {

namespace {

std::mutex g_ageingMutex;
std::optional<time_t> g_ageingTime;

std::optional<time_t> exchangeAgeingTime(std::optional<time_t> time) {
    std::lock_guard<std::mutex> lock(g_ageingMutex);
    std::swap(time, g_ageingTime);
    return time;
}

} // namespace

time_t ageingTime() {
    std::lock_guard<std::mutex> lock(g_ageingMutex);
    return g_ageingTime.value_or(time(nullptr));
}

ScopedAgeingTime::ScopedAgeingTime(time_t now) : previous_(exchangeAgeingTime(now)) {}

ScopedAgeingTime::~ScopedAgeingTime() {
    exchangeAgeingTime(previous_);
}

} // namespace zr::portal
