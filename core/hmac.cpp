#include "core/hmac.hpp"

namespace zerva::core {

HmacSha256::HmacSha256(std::string_view key) {
    Sha256Digest hashed_key{};
    if (key.size() > kBlock) {
        hashed_key = sha256(key);
        key = std::string_view(reinterpret_cast<const char*>(hashed_key.data()), hashed_key.size());
    }
    for (size_t i = 0; i < kBlock; ++i) {
        const char k = i < key.size() ? key[i] : 0;
        inner_pad_[i] = static_cast<char>(k ^ 0x36);
        outer_pad_[i] = static_cast<char>(k ^ 0x5c);
    }
    start();
}

void HmacSha256::start() {
    inner_.update(inner_pad_.data(), kBlock);
    started_ = true;
}

// The hash starts over at each digest, so one hash serves every message.
Sha256Digest HmacSha256::digest() {
    if (!started_) start();
    started_ = false;
    const Sha256Digest inner = inner_.digest();
    inner_.update(outer_pad_.data(), kBlock);
    inner_.update(inner.data(), inner.size());
    return inner_.digest();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    HmacSha256 mac(key);
    mac.update(message);
    return mac.digest();
}

} // namespace zerva::core
