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

size_t escapedWidth(unsigned char c) {
    if (c >= 0x20 && c != 0x7f) {
        return 1;
    }
    return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

// Writes the escape of c so that it ends at end; returns where it begins.
char* writeEscapeBefore(char* end, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    switch (c) {
    case '\n':
        *--end = 'n';
        break;
    case '\r':
        *--end = 'r';
        break;
    case '\t':
        *--end = 't';
        break;
    default:
        *--end = kHex[c & 0xf];
        *--end = kHex[c >> 4];
        *--end = 'x';
    }
    *--end = '\\';
    return end;
}

// A control character from a peer's text would end a message's line early and forge the next
// one, or drive the terminal that shows it: each is written as a C escape (\n, \r, \t, \xHH)
// instead, in place. text is a message cut to room bytes (its NUL included); complete: nothing
// was cut, so a newline at its end is the message's own and stays. What the escapes push past
// the room is cut, never inside an escape.
void escapeControls(char* text, size_t room, bool complete) {
    const size_t length = strnlen(text, room - 1);
    text[length] = '\0'; // a failed formatting may leave none
    const bool ownNewline = complete && length > 0 && text[length - 1] == '\n';
    const size_t escapable = ownNewline ? length - 1 : length;
    size_t kept = 0;
    size_t width = 0;
    for (; kept < length; ++kept) {
        const size_t w =
            kept < escapable ? escapedWidth(static_cast<unsigned char>(text[kept])) : 1;
        if (width + w >= room) {
            break;
        }
        width += w;
    }
    if (kept == length && width == length) {
        return; // nothing to escape
    }
    // From the end back: the escaped text is never shorter, so every byte is read before the
    // escapes reach it.
    char* out = text + width;
    *out = '\0';
    for (size_t i = kept; i-- > 0;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (i >= escapable || escapedWidth(c) == 1) {
            *--out = static_cast<char>(c);
        } else {
            out = writeEscapeBefore(out, c);
        }
    }
}

// text holds a message formatted into room bytes; reported is the length the formatting gave.
void escapeMessage(char* text, size_t room, int reported) {
    escapeControls(text, room, reported >= 0 && static_cast<size_t>(reported) < room);
}

void appendMessage(char* buffer, size_t n, const char* format, va_list args) {
    if (n < kLineSize) {
        escapeMessage(buffer + n, kLineSize - n,
                      vsnprintf(buffer + n, kLineSize - n, format, args));
    }
}

void deliver(int priority, const char* line) {
    g_writer.load()(priority, line);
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
    char buffer[kLineSize];
    escapeMessage(buffer, kLineSize, snprintf(buffer, kLineSize, "%s", line ? line : ""));
    deliver(priority, buffer);
}

void logMessage(int level, const char* file, int line, const char* format, ...) {
    char buffer[kLineSize];
    va_list args;
    va_start(args, format);
    if (LogCallback callback = g_callback.load()) {
        appendMessage(buffer, 0, format, args);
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
    deliver(level, buffer);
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
    deliver(level, buffer);
}
