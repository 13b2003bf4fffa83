#pragma once
// The process logger: every line goes to standard error as the local time of day and
// the message, nothing else.

#include <functional>
#include <string>
#include <string_view>

namespace relay {

using Logger = std::function<void(std::string_view)>;

// Writes one line through the process logger.
void log_line(std::string_view message);
// The process logger as a `Logger`.
Logger process_logger();
// "HH:MM:SS message\n" at the present local time (no newline added when the message has one).
std::string format_log_line(std::string_view message);

} // namespace relay
