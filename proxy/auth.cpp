#include "proxy/auth.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "core/sha256.hpp"

namespace zerva::proxy {
namespace {

// A map is swept only once it holds more entries than this.
constexpr std::size_t kSweepAbove = 100000;
// Successes older than this go in a sweep of the last-success map.
constexpr auto kKnownSweepAge = std::chrono::hours(24);

// Drawn once, at first use; never stored or shown.
const std::array<unsigned char, 32>& process_secret() {
    static const std::array<unsigned char, 32> secret = [] {
        std::array<unsigned char, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
        return bytes;
    }();
    return secret;
}

} // namespace

std::string auth_cache_key(std::string_view repo_key, std::string_view authorization) {
    std::string message;
    message.reserve(repo_key.size() + 1 + authorization.size());
    message.append(repo_key).push_back('\0');
    message.append(authorization);
    const auto& secret = process_secret();
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
    return core::hex_digest(digest);
}

bool AuthCache::is_fresh(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = fresh_.find(key);
    if (it == fresh_.end()) return false;
    if (it->second > now) return true;
    fresh_.erase(it);
    return false;
}

void AuthCache::record(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (fresh_.size() > kSweepAbove) std::erase_if(fresh_, [&](const auto& e) { return e.second < now; });
    fresh_[key] = now + ttl_;
    last_success_[key] = now;
    if (last_success_.size() > kSweepAbove)
        std::erase_if(last_success_, [&](const auto& e) { return now - e.second > kKnownSweepAge; });
}

void AuthCache::forget(const std::string& key) {
    std::lock_guard lock(mu_);
    fresh_.erase(key);
    last_success_.erase(key);
}

bool AuthCache::known_within(const std::string& key, Clock::duration age, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = last_success_.find(key);
    if (it == last_success_.end()) return false;
    const auto elapsed = it->second > now ? Clock::duration::zero() : now - it->second;
    return elapsed < age;
}

std::size_t AuthCache::fresh_size() const {
    std::lock_guard lock(mu_);
    return fresh_.size();
}

std::size_t AuthCache::known_size() const {
    std::lock_guard lock(mu_);
    return last_success_.size();
}

} // namespace zerva::proxy
