/*
 * Pins the texts an I/O error can give: a display form ending in the OS number, a plain form
 * without it, and a debug form. Errors come in as a std::error_code through the free functions or
 * as an IoError made from a number, a message or a code, and for OS errors both routes must give
 * the same words.
 */
#include "core/ioerror.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace zerva::core {
namespace {

TEST(IoErrorText, OsErrorsDropTheNumberAndLowerTheFirstLetter) {
    struct Case {
        int code;
        std::string display, text;
    };
    // The messages and numbers are those of Linux and its C library, such as 98 for EADDRINUSE.
    const std::vector<Case> cases = {
        {ENOENT, "No such file or directory (os error 2)", "no such file or directory"},
        {EADDRINUSE, "Address already in use (os error 98)", "address already in use"},
        {EACCES, "Permission denied (os error 13)", "permission denied"},
        {ENOTEMPTY, "Directory not empty (os error 39)", "directory not empty"},
    };
    for (const auto& c : cases) {
        const std::error_code ec(c.code, std::system_category());
        EXPECT_EQ(io_error_display(ec), c.display);
        EXPECT_EQ(io_error_text(ec), c.text);
        EXPECT_EQ(IoError::os(c.code).display(), c.display);
        EXPECT_EQ(IoError::os(c.code).text(), c.text);
        // errc values (generic category) are the same OS numbers.
        EXPECT_EQ(io_error_text(std::make_error_code(static_cast<std::errc>(c.code))), c.text);
    }
}

TEST(IoErrorText, OwnMessagesStayUnchanged) {
    // A message of our own skips the lowering that OS messages get, so a leading capital F
    // survives.
    const auto e = IoError::other("failed to lookup address information: Name or service not known");
    EXPECT_EQ(e.text(), "failed to lookup address information: Name or service not known");
    EXPECT_EQ(e.display(), e.text());
    EXPECT_EQ(IoError::other("Failed to write whole buffer").text(), "Failed to write whole buffer");
    EXPECT_EQ(IoError::other("").text(), "");
    EXPECT_FALSE(e.has_os_code());
}

TEST(IoErrorText, OtherCategoriesKeepTheirMessage) {
    // A category without OS numbers: its message is the error's own text.
    struct Category : std::error_category {
        const char* name() const noexcept override { return "test"; }
        std::string message(int) const override { return "Lookup Failed"; }
    };
    // Static because an error_code keeps only a pointer to its category.
    static const Category cat;
    // 7 would be a valid OS number, but the category decides: no suffix, and the capital L stays.
    const std::error_code ec(7, cat);
    EXPECT_EQ(io_error_text(ec), "Lookup Failed");
    EXPECT_EQ(io_error_display(ec), "Lookup Failed");
    EXPECT_FALSE(IoError::from(ec).has_os_code());
}

TEST(IoErrorText, Debug) {
    EXPECT_EQ(IoError::os(ENOENT).debug(), R"(Os { code: 2, message: "No such file or directory" })");
    EXPECT_EQ(IoError::other("x \"y\"").debug(), R"(Custom { message: "x \"y\"" })");
}

} // namespace
} // namespace zerva::core
