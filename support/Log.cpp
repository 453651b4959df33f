#include "support/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

static_assert(zr::log::Error == LOG_ERR && zr::log::Warning == LOG_WARNING &&
              zr::log::Info == LOG_INFO && zr::log::Debug == LOG_DEBUG);

namespace {

constexpr size_t kLineSize = 1024;

void writeSyslog(int priority, const char* line) {
    syslog(priority, "%s", line);
}

std::atomic<LogCallback> g_callback{nullptr};
std::atomic<SystemLogWriter> g_writer{&writeSyslog};

bool dropped(int level) {
    return static_cast<unsigned>(level) > static_cast<unsigned>(zr::log::Debug);
}

// Writes the prefix and returns the length it would have had, as snprintf reports it.
size_t formatPrefix(char* buffer, const char* file, int line) {
    int n = snprintf(buffer, kLineSize, "In %s, line %i: ", file ? file : "", line);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void appendMessage(char* buffer, size_t n, const char* format, va_list args) {
    if (n < kLineSize) {
        vsnprintf(buffer + n, kLineSize - n, format, args);
    }
}

} // namespace

void setLogCallback(LogCallback callback) {
    g_callback.store(callback);
}

void setSystemLogWriter(SystemLogWriter writer) {
    g_writer.store(writer ? writer : &writeSyslog);
}

void writeStandardOutput(int priority, const char* line) {
    const size_t length = strlen(line);
    const char* end = length > 0 && line[length - 1] == '\n' ? "" : "\n";
    // One call per line: stdio's own lock keeps lines of different threads apart.
    printf("<%d>%s%s", priority, line, end);
    fflush(stdout);
}

void writeSystemLog(int priority, const char* line) {
    g_writer.load()(priority, line);
}

void logMessage(int level, const char* file, int line, const char* format, ...) {
    char buffer[kLineSize];
    va_list args;
    va_start(args, format);
    if (LogCallback callback = g_callback.load()) {
        vsnprintf(buffer, kLineSize, format, args);
        va_end(args);
        callback(level, file, line, buffer);
        return;
    }
    if (dropped(level)) {
        va_end(args);
        return;
    }
    size_t n = formatPrefix(buffer, file, line);
    appendMessage(buffer, n, format, args);
    va_end(args);
    writeSystemLog(level, buffer);
}

void logWithCategory(const char* category, int level, const char* file, int line,
                     const char* format, ...) {
    if (dropped(level)) {
        return;
    }
    char buffer[kLineSize];
    size_t n = formatPrefix(buffer, file, line);
    if (category && n < kLineSize) {
        int c = snprintf(buffer + n, kLineSize - n, " %s: ", category);
        n += c < 0 ? 0 : static_cast<size_t>(c);
    }
    va_list args;
    va_start(args, format);
    appendMessage(buffer, n, format, args);
    va_end(args);
    writeSystemLog(level, buffer);
}
