#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/quote.hpp"

namespace zerva::core {

namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return m ? m : EVP_sha256();
    }();
    return md;
}

[[noreturn]] void hash_failed() {
    // Only an allocation failure inside OpenSSL gets here; there is no sane way on.
    std::abort();
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }


// The characters of an id text: 0-9 and a-f.
constexpr std::array<bool, 256> make_id_chars() {
    std::array<bool, 256> t{};
    for (char c : std::string_view(kHexDigits)) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto kIdChars = make_id_chars();

} // namespace

Sha256::Sha256() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) hash_failed();
    ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_of(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Sha256::update(const void* data, size_t size) {
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx_of(ctx_), data, size) != 1) hash_failed();
    size_ += size;
}

Sha256Digest Sha256::digest() {
    Sha256Digest out;
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len) != 1 || len != out.size()) hash_failed();
    reset();
    return out;
}

std::string Sha256::hex_digest() { return core::hex_digest(digest()); }

void Sha256::reset() {
    if (EVP_DigestInit_ex2(ctx_of(ctx_), sha256_md(), nullptr) != 1) hash_failed();
    size_ = 0;
}

Sha256 Sha256::copy() const {
    Sha256 out;
    if (EVP_MD_CTX_copy_ex(ctx_of(out.ctx_), ctx_of(ctx_)) != 1) hash_failed();
    out.size_ = size_;
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    // One context per thread, reused: hashing many small ids must not allocate each time.
    thread_local Sha256 hasher;
    hasher.update(bytes);
    return hasher.digest();
}

std::string sha256_hex(std::string_view bytes) { return hex_digest(sha256(bytes)); }

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
    const size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    char* p = out.data() + at;
    for (uint8_t b : bytes) {
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0xF];
    }
}

std::string hex_digest(std::span<const uint8_t, 32> digest) {
    std::string out;
    out.reserve(64);
    append_hex(out, digest);
    return out;
}

bool is_lower_hex(std::string_view s, size_t digits) {
    if (s.size() != digits) return false;
    // Every character is looked up, with no exit on the first bad one: a tree checks
    // thousands of good ids, and a loop without branches runs through them fastest.
    bool ok = true;
    for (char c : s) ok &= kIdChars[static_cast<unsigned char>(c)];
    return ok;
}

} // namespace zerva::core
