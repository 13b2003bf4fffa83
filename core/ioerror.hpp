#pragma once
// I/O error text: the message of an I/O error as the program shows it.
//
// An I/O error either carries an operating-system error code (errno) or, when a library
// or the program made it, a message of its own. One with a code displays as the C
// library's text for it and " (os error N)"; messages that embed an I/O cause use
// io_error_text, which drops that suffix and lower-cases the first letter ("address in
// use"). One with its own message keeps it unchanged in both forms.

#include <string>
#include <string_view>
#include <system_error>

namespace zerva::core {

// An I/O failure. `code` is set (system or generic category) when the operating system
// reported it; otherwise `message` holds the error's own text and `code` is empty.
// An error_code of another category (a resolver's, Asio's misc errors) is kept as a
// message of its own, since it has no OS number.
struct IoError {
    std::error_code code;
    std::string message;

    // From an errno value.
    static IoError os(int errno_value) { return from(std::error_code(errno_value, std::system_category())); }
    // From the current errno.
    static IoError last_os();
    // From any error_code (see above for other categories).
    static IoError from(std::error_code ec);
    // A failure with a text of its own, such as "failed to write whole buffer".
    static IoError other(std::string message) { return IoError{{}, std::move(message)}; }

    bool has_os_code() const { return static_cast<bool>(code); }
    // The errno value, or 0.
    int os_code() const { return has_os_code() ? code.value() : 0; }

    // "No such file or directory (os error 2)", or the own message.
    std::string display() const;
    // "no such file or directory", or the own message unchanged.
    std::string text() const;
    // Os { code: 2, message: "No such file or directory" } or Custom { message: "..." }.
    std::string debug() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

// The C library's text for an errno value ("No such file or directory").
std::string os_error_message(int errno_value);

// The display form: the system's message + " (os error N)" for a system or generic code;
// the code's own message for any other category.
std::string io_error_display(std::error_code ec);
std::string io_error_display(const IoError& e);

// The form embedded in messages: the system's message without the error number, first
// character lower-cased; another category's message unchanged.
std::string io_error_text(std::error_code ec);
std::string io_error_text(const IoError& e);

} // namespace zerva::core
