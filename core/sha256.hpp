#pragma once
// SHA-256 (OpenSSL EVP) and the id text: 64 lower-case hexadecimal digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zerva::core {

using Sha256Digest = std::array<uint8_t, 32>;

// An incremental SHA-256 for content that arrives in pieces (uploads, files read in
// chunks). Not copyable; movable. After digest()/hex_digest() the hasher starts over,
// ready for new content.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data) { update(data.data(), data.size()); }
    void update(const void* data, size_t size);
    // Bytes hashed since the start (or the last digest/reset).
    uint64_t size() const { return size_; }

    // The digest of everything given so far; the hasher then starts over.
    Sha256Digest digest();
    std::string hex_digest();
    // Drops what was given so far.
    void reset();
    // A hasher that goes on from where this one stands, which is left as it is.
    Sha256 copy() const;

private:
    void* ctx_ = nullptr; // EVP_MD_CTX
    uint64_t size_ = 0;
};

// The raw digest of some bytes.
Sha256Digest sha256(std::string_view bytes);

// The id text of some bytes.
std::string sha256_hex(std::string_view bytes);

// A digest as 64 lower-case hexadecimal digits.
std::string hex_digest(std::span<const uint8_t, 32> digest);
// Appends the lower-case hexadecimal form of any bytes.
void append_hex(std::string& out, std::span<const uint8_t> bytes);

// Whether a text is exactly `digits` characters from 0-9 and a-f.
bool is_lower_hex(std::string_view s, size_t digits);
// An id text: 64 such digits.
inline bool is_sha256_hex(std::string_view s) { return is_lower_hex(s, 64); }
// A git object id as git writes it: 40 such digits.
inline bool is_git_object_id(std::string_view s) { return is_lower_hex(s, 40); }

} // namespace zerva::core
