// OpenSSL 3 keeps its plain SHA-256 functions as deprecated: their context is a plain
// value, copied in a few bytes, where a digest context is a heap object that every
// reset clears and re-initialises.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/hmac.hpp"

#include <openssl/crypto.h>

#include <array>

namespace zerva::core {

HmacSha256::HmacSha256(std::string_view key) {
    Sha256Digest hashed_key{};
    if (key.size() > kBlock) {
        hashed_key = sha256(key);
        key = std::string_view(reinterpret_cast<const char*>(hashed_key.data()), hashed_key.size());
    }
    std::array<unsigned char, kBlock> inner_pad{}, outer_pad{};
    for (size_t i = 0; i < kBlock; ++i) {
        const unsigned char k = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
        inner_pad[i] = k ^ 0x36;
        outer_pad[i] = k ^ 0x5c;
    }
    SHA256_Init(&inner_start_);
    SHA256_Update(&inner_start_, inner_pad.data(), kBlock);
    SHA256_Init(&outer_start_);
    SHA256_Update(&outer_start_, outer_pad.data(), kBlock);
    OPENSSL_cleanse(inner_pad.data(), kBlock);
    OPENSSL_cleanse(outer_pad.data(), kBlock);
    inner_ = inner_start_;
}

void HmacSha256::update(std::string_view data) {
    if (!data.empty()) SHA256_Update(&inner_, data.data(), data.size());
}

Sha256Digest HmacSha256::digest() {
    Sha256Digest inner;
    SHA256_Final(inner.data(), &inner_);
    SHA256_CTX outer = outer_start_;
    SHA256_Update(&outer, inner.data(), inner.size());
    Sha256Digest out;
    SHA256_Final(out.data(), &outer);
    inner_ = inner_start_;
    return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    HmacSha256 mac(key);
    mac.update(message);
    return mac.digest();
}

} // namespace zerva::core
