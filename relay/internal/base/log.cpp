/*
 * Puts the local time before a message and writes it to standard error, with a mutex keeping lines
 * from different threads whole.
 */
#include "relay/internal/base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace relay {

std::string format_log_line(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(clock);
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

void log_line(std::string_view message) {
    static std::mutex mu;
    // Formatted before the lock is taken, so the mutex covers just the write and the flush.
    std::string line = format_log_line(message);
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Logger process_logger() {
    return [](std::string_view message) { log_line(message); };
}

} // namespace relay
