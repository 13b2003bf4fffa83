/*
 * Checks the hash against fixed digests, against itself when the input arrives in pieces, and
 * against the system's sha256sum run as a child process. A last test covers the text form of a
 * digest: which strings count as one, and how bytes are written as hex.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::core {
namespace {

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, IncrementalEqualsOneShotAndStartsOver) {
    std::string data;
    // The i / 13 term keeps the bytes from repeating every 256, so a misplaced piece changes the
    // digest.
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7 + i / 13);
    const std::string want = sha256_hex(data);
    // Sizes around SHA-256's 64-byte block: 63 and 65 leave a partial block to carry into the next
    // update, and 99999 leaves a single byte for the second one.
    for (size_t chunk : {1u, 63u, 64u, 65u, 4096u, 99999u}) {
        Sha256 h;
        for (size_t at = 0; at < data.size(); at += chunk) h.update(std::string_view(data).substr(at, chunk));
        EXPECT_EQ(h.size(), data.size());
        EXPECT_EQ(h.hex_digest(), want) << chunk;
        // After a digest the hasher is fresh.
        EXPECT_EQ(h.size(), 0u);
        EXPECT_EQ(h.hex_digest(), sha256_hex(""));
    }
    Sha256 a;
    a.update("abc");
    // The move carries the bytes already taken in, so b finishes the hash that a began.
    Sha256 b = std::move(a);
    EXPECT_EQ(b.hex_digest(), sha256_hex("abc"));
    b.update("junk");
    b.reset();
    b.update("abc");
    EXPECT_EQ(hex_digest(b.digest()), sha256_hex("abc"));
}

// The same bytes through the system's sha256sum.
TEST(Sha256, AgreesWithSha256sum) {
    std::string data;
    // The unsigned factor makes the product wrap instead of overflowing. The 17 bytes past 3 MiB
    // leave a partial last block.
    for (int i = 0; i < 3 * 1048576 + 17; ++i) data += static_cast<char>((i * 2654435761u) >> 24);
    testing::ProcessOptions opts;
    opts.input = data;
    auto r = testing::run_process({"sha256sum"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    // sha256sum prints a file name after the digest, so just the 64 digits are compared.
    EXPECT_EQ(r.out.substr(0, 64), sha256_hex(data));
}

TEST(Sha256, IdText) {
    EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
    EXPECT_FALSE(is_sha256_hex(""));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
    const uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xab};
    std::string out = "=";
    append_hex(out, bytes);
    EXPECT_EQ(out, "=000ff0ab");
}

} // namespace
} // namespace zerva::core
