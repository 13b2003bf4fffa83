/*
 * Pins down the exact wording of object store errors, both as users read them and as debug output
 * shows them, and the rounding of byte counts in them. The tests share no state: they build errors
 * with ObjectError's factories or call format_storage_size directly, then compare whole strings.
 * The last test sends errors through ReadError and back with object_error_from_io, which must
 * return the original kind and figures. Since the strings are compared in full, rewording a
 * message means changing its row here too.
 */
#include "objects/object_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zerva::objects {
namespace {

TEST(ObjectError, Texts) {
    struct Case {
        ObjectError error;
        std::string text;
        std::string debug;
    };
    // text() drops an absent detail together with its colon, while debug() shows it as None or
    // Some(...). A bad id is quoted and escaped in both forms, so a quote or newline inside it
    // cannot break up the message.
    const Case cases[] = {
        {ObjectError::not_found(), "object not found", "NotFound"},
        {ObjectError::mismatch(), "object content does not match its sha256", "Mismatch"},
        {ObjectError::too_large(), "object too large", "TooLarge(None)"},
        {ObjectError::too_large("the S3 store takes at most 50 MB in one object"),
         "object too large: the S3 store takes at most 50 MB in one object",
         "TooLarge(Some(\"the S3 store takes at most 50 MB in one object\"))"},
        {ObjectError::access_denied("GET k: refused"), "object store refused access: GET k: refused",
         "AccessDenied(\"GET k: refused\")"},
        {ObjectError::bad_id("abc"), "objects: bad id \"abc\"", "BadId(\"abc\")"},
        {ObjectError::bad_id("a\"b\n"), "objects: bad id \"a\\\"b\\n\"", "BadId(\"a\\\"b\\n\")"},
        {ObjectError::unavailable("pelm storage: down"), "object store unavailable: pelm storage: down",
         "Unavailable(\"pelm storage: down\")"},
        {ObjectError::io(core::IoError::os(ENOENT)), "no such file or directory",
         "Io(Os { code: 2, message: \"No such file or directory\" })"},
        {ObjectError::other("objects: a directory or s3://bucket/prefix is required"),
         "objects: a directory or s3://bucket/prefix is required",
         "Other(\"objects: a directory or s3://bucket/prefix is required\")"},
        {ObjectError::quota(1, 2, 3), "the workspace's storage is full: 1 bytes of 2 bytes used, and this needs 3 "
                                      "bytes more; delete files or move to a plan with more storage, then try again",
         "Quota { used: 1, quota: 2, adding: 3 }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Turning the error into a general one must keep its wording.
        EXPECT_EQ(object_error_to_general(c.error).text(), c.text);
    }
    EXPECT_EQ(ObjectError::quota(0, 0, 0).kind(), ObjectError::Kind::Quota);
    // Io carries the system error as its source. Other has none, so source() can be null and must
    // be tested before use.
    EXPECT_NE(ObjectError::io(core::IoError::os(EIO)).source(), nullptr);
    EXPECT_EQ(ObjectError::other("x").source(), nullptr);
}

TEST(ObjectError, QuotaText) {
    constexpr int64_t GiB = int64_t{1} << 30, MiB = int64_t{1} << 20;
    const std::string advice = "; delete files or move to a plan with more storage, then try again";
    EXPECT_EQ(ObjectError::quota(100, 0, 5).text(),
              "the workspace's storage is full; delete files or move to a plan with more storage, then try again");
    // A quota of zero or less gives no total to report, so the figures are left out: neither 100
    // nor 5 appears.
    EXPECT_EQ(ObjectError::quota(100, -1, 5).text(), ObjectError::quota(100, 0, 5).text());
    // Adding 0 leaves out the "and this needs" clause, and so does the -4 further down.
    EXPECT_EQ(ObjectError::quota(512, 1024, 0).text(),
              "the workspace's storage is full: 512 bytes of 1.0 KB used" + advice);
    EXPECT_EQ(ObjectError::quota(2 * GiB, 2 * GiB, 3 * MiB).text(),
              "the workspace's storage is full: 2.0 GB of 2.0 GB used, and this needs 3.0 MB more" + advice);
    EXPECT_EQ(ObjectError::quota(5, 10, -4).text(), "the workspace's storage is full: 5 bytes of 10 bytes used" + advice);
}

TEST(ObjectError, StorageSizeRule) {
    constexpr int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    // The count is divided by 1024 at most three times, then rounded to one decimal without
    // changing unit again: 1048575 / 1024 is 1023.999, shown as 1024.0 KB. INT64_MAX / 2^30 rounds
    // to 2^33, which is 8589934592. Negative counts stay in bytes.
    const std::pair<int64_t, std::string> cases[] = {
        {-5000, "-5000 bytes"},
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.2 KB"},        // 1.25: an exact half goes to the even digit
        {1792, "1.8 KB"},        // 1.75
        {MiB - 1, "1024.0 KB"},  // still below 1024 before rounding
        {MiB, "1.0 MB"},
        {5 * GiB, "5.0 GB"},
        {3000 * GiB, "3000.0 GB"}, // no larger unit
        {INT64_MAX, "8589934592.0 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_storage_size(n), text) << n;
}

TEST(ObjectError, FromIoGivesBackTheCarriedError) {
    ReadError mismatch = ReadError::from_object(ObjectError::mismatch());
    EXPECT_EQ(mismatch.text(), "object content does not match its sha256");
    // A carried object error is not a system error, so the IoError around it has no code to offer.
    EXPECT_FALSE(mismatch.io().has_os_code());
    EXPECT_TRUE(object_error_from_io(mismatch).is(ObjectError::Kind::Mismatch));

    ObjectError quota = object_error_from_io(ReadError::from_object(ObjectError::quota(1, 2, 3)));
    ASSERT_NE(quota.get_if<ObjectError::Quota>(), nullptr);
    EXPECT_EQ(quota.get_if<ObjectError::Quota>()->adding, 3);

    // With no object error inside, the system error itself becomes an Io error and keeps its code.
    ObjectError io = object_error_from_io(ReadError(core::IoError::os(ECONNRESET)));
    ASSERT_TRUE(io.is(ObjectError::Kind::Io));
    EXPECT_EQ(io.source()->os_code(), ECONNRESET);
    EXPECT_EQ(io.text(), "connection reset by peer");

    EXPECT_TRUE(ReadError(core::IoError::os(EINTR)).interrupted());
    EXPECT_FALSE(ReadError(core::IoError::os(EIO)).interrupted());
}

} // namespace
} // namespace zerva::objects
