#include "hosted/json/base64.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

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
        hashed_ = 0;
        return;
    }
    make_room(count);
    bytes_ += static_cast<char>(word >> 16);
    if (count > 1) bytes_ += static_cast<char>(word >> 8);
    if (count > 2) bytes_ += static_cast<char>(word);
}

void Base64ContentDecoder::hash_new_bytes() {
    if (hashed_ == bytes_.size()) return;
    hash_.update(bytes_.data() + hashed_, bytes_.size() - hashed_);
    hashed_ = bytes_.size();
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

// A group's four characters decode to the OR of one word from each table: its three
// bytes in memory order in the low three bytes. A character outside the alphabet ("=",
// a line break, anything else) sets the top byte, so one test of the OR tells a group
// the careful path must take.
struct GroupTables {
    uint32_t t[4][256];
    constexpr GroupTables() : t() {
        for (int c = 0; c < 256; ++c) {
            const int v = core::base64_value(static_cast<unsigned char>(c));
            if (v < 0) {
                for (auto& table : t) table[c] = 0xFF000000u;
                continue;
            }
            const auto u = static_cast<uint32_t>(v);
            t[0][c] = u << 2;
            t[1][c] = u >> 4 | (u & 15) << 12;
            t[2][c] = (u >> 2) << 8 | (u & 3) << 22;
            t[3][c] = u << 16;
        }
    }
};
constexpr GroupTables kGroups;

// The word of a group's four characters, taken as one little-endian word: the characters
// are picked from a register rather than loaded one by one, as the loads of the table
// words are what bounds the step.
inline uint32_t group_word(uint32_t chars) {
    return kGroups.t[0][chars & 0xFF] | kGroups.t[1][chars >> 8 & 0xFF] | kGroups.t[2][chars >> 16 & 0xFF] |
           kGroups.t[3][chars >> 24];
}

inline uint32_t group_word(const unsigned char* p) {
    uint32_t chars;
    std::memcpy(&chars, p, 4);
    return group_word(chars);
}

constexpr uint32_t kNotAlphabet = 0xFF000000u;

// Decodes up to `groups` groups of four alphabet characters from `p` into `out` (only
// checks them when Write is false), stopping before the first group with any other
// character; the count done. Four groups are taken per step, each stored as a word of
// four bytes whose last is overwritten by the next group: the step only runs while a
// group follows it, so no byte is written past the room for `groups`.
template <bool Write>
size_t decode_groups(const unsigned char* p, size_t groups, char* out) {
    size_t done = 0;
    for (; groups - done > 4; done += 4, p += 16) {
        uint64_t lo, hi;
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + 8, 8);
        const uint32_t w0 = group_word(static_cast<uint32_t>(lo)), w1 = group_word(static_cast<uint32_t>(lo >> 32));
        const uint32_t w2 = group_word(static_cast<uint32_t>(hi)), w3 = group_word(static_cast<uint32_t>(hi >> 32));
        if ((w0 | w1 | w2 | w3) & kNotAlphabet) break;
        if constexpr (Write) {
            std::memcpy(out, &w0, 4);
            std::memcpy(out + 3, &w1, 4);
            std::memcpy(out + 6, &w2, 4);
            std::memcpy(out + 9, &w3, 4);
            out += 12;
        }
    }
    for (; done < groups; ++done, p += 4) {
        const uint32_t w = group_word(p);
        if (w & kNotAlphabet) break;
        if constexpr (Write) {
            std::memcpy(out, &w, 3);
            out += 3;
        }
    }
    return done;
}

static_assert(std::endian::native == std::endian::little, "group words are stored in little-endian order");

} // namespace

void Base64ContentDecoder::feed_text(std::string_view text) {
    // Groups are decoded in blocks small enough that their bytes are still in the cache
    // when they are hashed.
    constexpr size_t kBlockGroups = 8192;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // Room for what the text can give is taken before the first block, not block by block.
    if (size_ <= keep_ && !failed_) make_room(std::min<size_t>(text.size() / 4 * 3, keep_ - size_));
    while (p < end && !failed_) {
        if (in_group_ == 0 && !padded_ && end - p >= 4) {
            // Whole groups of four alphabet characters, the bulk of any content, without a
            // step per character; the first group with anything else goes to feed_char.
            // While bytes are held, only the groups that fit under `keep` are taken here.
            const bool hold = size_ <= keep_;
            size_t groups = static_cast<size_t>(end - p) / 4;
            if (hold) groups = std::min<size_t>({groups, (keep_ - size_) / 3, kBlockGroups});
            if (groups > 0) {
                size_t done = 0;
                if (hold) {
                    make_room(3 * groups);
                    bytes_.resize_and_overwrite(bytes_.size() + 3 * groups, [&](char* out, size_t n) {
                        done = decode_groups<true>(p, groups, out + n - 3 * groups);
                        return n - 3 * (groups - done);
                    });
                    hash_new_bytes();
                } else {
                    done = decode_groups<false>(p, groups, nullptr);
                }
                p += 4 * done;
                size_ += 3 * done;
                if (done == groups) continue;
            }
        }
        feed_char(*p++);
    }
    hash_new_bytes();
}

void Base64ContentDecoder::feed_text_by_char(std::string_view text) {
    for (const char c : text) feed_char(static_cast<unsigned char>(c));
    hash_new_bytes();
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
