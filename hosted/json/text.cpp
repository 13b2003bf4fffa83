/*
 * Decodes string content through a chain: `unescaper_` resolves escapes, `repair_` turns the bytes
 * into valid characters, and `take` measures them and keeps the first part. Both stages hold
 * unfinished input between calls to `feed`. `finish` must come last, as it moves the result out.
 */
#include "hosted/json/text.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8.hpp"

namespace zerva::hosted {

void TextDecoder::take(std::string_view chars) {
    out_.size += chars.size();
    // The cut is made by bytes, so the held text may end inside a character.
    if (out_.text.size() < keep_) out_.text.append(chars.substr(0, keep_ - out_.text.size()));
    if (!out_.nul && std::memchr(chars.data(), '\0', chars.size())) out_.nul = true;
    // Whole characters always reach here, so each piece is blank on its own or not.
    for (size_t pos = 0; out_.blank && pos < chars.size();) {
        const core::Utf8Char ch = core::decode_utf8(chars, pos);
        if (ch.len == 0 || !core::is_white_space(ch.value)) out_.blank = false;
        pos += ch.len ? ch.len : 1;
    }
}

void TextDecoder::feed(std::string_view content) {
    const auto take_chars = [this](std::string_view chars) { take(chars); };
    unescaper_.feed(content, [&](std::string_view bytes) { repair_.feed(bytes, take_chars); });
}

DecodedText TextDecoder::finish() && {
    const auto take_chars = [this](std::string_view chars) { take(chars); };
    // The unescaper is flushed first, because what it still holds must pass through the repair
    // before that is flushed.
    unescaper_.finish([&](std::string_view bytes) { repair_.feed(bytes, take_chars); });
    repair_.finish(take_chars);
    out_.over_limit = out_.size > keep_;
    return std::move(out_);
}

core::RepoError nul_in_text_error(std::string_view field) {
    return core::RepoError::refused(core::ErrorKind::BadRequest, std::string(field) + " may not hold NUL characters");
}

} // namespace zerva::hosted
