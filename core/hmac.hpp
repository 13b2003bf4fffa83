#pragma once
// HMAC-SHA-256 (RFC 2104, a 64-byte block): the signatures of S3 requests, of Pelm
// storage calls and of the hosted server's object URLs.

#include <openssl/sha.h>

#include <cstddef>
#include <string_view>

#include "core/sha256.hpp"

namespace zerva::core {

// For a message that is signed in pieces, and for many messages under one key: the
// hash states after the two padded keys are kept, so a message costs the blocks of its
// own bytes and one for the outer hash, and no allocation (a manifest signs thousands).
// A key longer than the block is replaced by its SHA-256 first, as the standard says.
class HmacSha256 {
public:
    explicit HmacSha256(std::string_view key);
    void update(std::string_view data);
    // The MAC of everything given since the key or the last digest; what is given next
    // is a new message under the same key.
    Sha256Digest digest();

private:
    static constexpr size_t kBlock = 64;
    SHA256_CTX inner_start_; // after the inner padded key
    SHA256_CTX outer_start_; // after the outer padded key
    SHA256_CTX inner_;       // the message so far
};

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

} // namespace zerva::core
