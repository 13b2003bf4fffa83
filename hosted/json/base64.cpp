#include "hosted/json/base64.hpp"

#include <sys/mman.h>

#include <algorithm>

#include "core/base64.hpp"

namespace zerva::hosted {

namespace {

constexpr uint8_t kB64Invalid = 0xFF, kB64Pad = 0xFE, kB64Skip = 0xFD;

struct Base64Table {
    uint8_t v[256];
    constexpr Base64Table() : v() {
        for (int c = 0; c < 256; ++c) {
            const int value = core::base64_value(static_cast<unsigned char>(c));
            v[c] = value < 0 ? kB64Invalid : static_cast<uint8_t>(value);
        }
        v[static_cast<unsigned char>('=')] = kB64Pad;
        v[static_cast<unsigned char>('\r')] = kB64Skip;
        v[static_cast<unsigned char>('\n')] = kB64Skip;
    }
};
constexpr Base64Table kB64;

} // namespace

void Base64ContentDecoder::reserve(size_t n) { bytes_.reserve(std::min(n, keep_)); }

void Base64ContentDecoder::make_room(size_t n) {
    // Beyond a small content, room for all that may be held is taken at once, so the
    // bytes are never copied to a larger buffer (a copy would hold a large content twice
    // for a moment). Its pages are only taken as bytes are written; they are asked for
    // huge, because faulting a fresh mapping in 4 KiB at a time costs more than decoding
    // and hashing its bytes. The request is only advice.
    constexpr size_t kSmall = size_t{1} << 20;
    const size_t want = bytes_.size() + n;
    if (want <= bytes_.capacity()) return;
    if (keep_ == SIZE_MAX || want <= kSmall) {
        bytes_.reserve(std::max(want, 2 * bytes_.capacity()));
        return;
    }
    bytes_.reserve(keep_);
    constexpr uintptr_t kPage = 4096;
    const auto at = reinterpret_cast<uintptr_t>(bytes_.data());
    const uintptr_t start = (at + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (at + keep_) & ~(kPage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void Base64ContentDecoder::emit(uint32_t word, unsigned count) {
    size_ += count;
    if (size_ > keep_) {
        std::string().swap(bytes_); // what was held goes back at once
        return;
    }
    make_room(count);
    bytes_ += static_cast<char>(word >> 16);
    if (count > 1) bytes_ += static_cast<char>(word >> 8);
    if (count > 2) bytes_ += static_cast<char>(word);
}

void Base64ContentDecoder::feed_char(unsigned char c) {
    const uint8_t v = kB64.v[c];
    if (v == kB64Skip || failed_) return;
    // After a padded group only line breaks may follow.
    if (v == kB64Invalid || padded_) {
        failed_ = true;
        return;
    }
    group_[in_group_++] = v;
    if (in_group_ < 4) return;
    in_group_ = 0;
    if (group_[0] == kB64Pad || group_[1] == kB64Pad) {
        failed_ = true;
        return;
    }
    const uint32_t hi = uint32_t{group_[0]} << 18 | uint32_t{group_[1]} << 12;
    if (group_[2] == kB64Pad) { // one byte, and the group must be the last
        if (group_[3] != kB64Pad) {
            failed_ = true;
            return;
        }
        padded_ = true;
        emit(hi, 1);
        return;
    }
    if (group_[3] == kB64Pad) { // two bytes, the last group
        padded_ = true;
        emit(hi | uint32_t{group_[2]} << 6, 2);
        return;
    }
    emit(hi | uint32_t{group_[2]} << 6 | group_[3], 3);
}

namespace {

// Decodes up to `groups` groups of four alphabet characters from `p` into `out` (nowhere
// when null), stopping before the first group with any other character; the count done.
// Every value outside the alphabet (invalid, "=", a line break) has a high bit.
size_t decode_groups(const unsigned char* p, size_t groups, char* out) {
    size_t done = 0;
    for (; done < groups; ++done, p += 4) {
        const uint8_t a = kB64.v[p[0]], b = kB64.v[p[1]], c = kB64.v[p[2]], d = kB64.v[p[3]];
        if ((a | b | c | d) & 0xC0) break;
        if (out) {
            const uint32_t w = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
            *out++ = static_cast<char>(w >> 16);
            *out++ = static_cast<char>(w >> 8);
            *out++ = static_cast<char>(w);
        }
    }
    return done;
}

} // namespace

void Base64ContentDecoder::feed_text(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end && !failed_) {
        if (in_group_ == 0 && !padded_ && end - p >= 4) {
            // Whole groups of four alphabet characters, the bulk of any content, without a
            // step per character; the first group with anything else goes to feed_char.
            // While bytes are held, only the groups that fit under `keep` are taken here.
            const bool hold = size_ <= keep_;
            size_t groups = static_cast<size_t>(end - p) / 4;
            if (hold) groups = std::min<size_t>(groups, (keep_ - size_) / 3);
            if (groups > 0) {
                size_t done = 0;
                if (hold) {
                    make_room(3 * groups);
                    bytes_.resize_and_overwrite(bytes_.size() + 3 * groups, [&](char* out, size_t n) {
                        done = decode_groups(p, groups, out + n - 3 * groups);
                        return n - 3 * (groups - done);
                    });
                } else {
                    done = decode_groups(p, groups, nullptr);
                }
                p += 4 * done;
                size_ += 3 * done;
                if (done == groups) continue;
            }
        }
        feed_char(*p++);
    }
}

void Base64ContentDecoder::feed_json(std::string_view text) {
    // An escape that gives a character outside ASCII gives bytes outside the alphabet.
    unescaper_.feed(text, [this](std::string_view plain) { feed_text(plain); });
}

Base64ContentDecoder::Outcome Base64ContentDecoder::finish() const {
    if (failed_ || in_group_ != 0 || unescaper_.pending()) return Outcome::NotBase64;
    return size_ > keep_ ? Outcome::OverLimit : Outcome::Bytes;
}

std::optional<std::string> decode_base64_content(std::string_view text) {
    Base64ContentDecoder decoder;
    decoder.reserve(text.size() / 4 * 3);
    decoder.feed_text(text);
    if (decoder.finish() != Base64ContentDecoder::Outcome::Bytes) return std::nullopt;
    return decoder.take_bytes();
}

} // namespace zerva::hosted
