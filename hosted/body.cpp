#include "hosted/body.hpp"
#include "core/blocking.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace zerva::hosted {

namespace {

using core::http::kChunkSize;
constexpr std::size_t kLargeRead = std::size_t{1} << 20;

bool allows_value(TokenState s) {
    return s == TokenState::TopValue || s == TokenState::ArrayStart || s == TokenState::ArrayValue ||
           s == TokenState::ObjectValue;
}

std::unexpected<DecodeError> syntax_failure(std::string text) {
    return std::unexpected(DecodeError::syntax(std::move(text)));
}

// The scan is inside a string: its content, an escape, or the digits of a \u escape.
bool in_string(ScanState s) {
    return s == ScanState::InString || s == ScanState::InStringEsc || s == ScanState::InStringEscU ||
           s == ScanState::InStringEscU1 || s == ScanState::InStringEscU12 || s == ScanState::InStringEscU123;
}

// How many of `bytes` the scan can take without leaving the string it is in: all of
// them up to the next double quote, which may close it and is left for a step of its own.
std::size_t string_run(std::string_view bytes) {
    const void* quote = std::memchr(bytes.data(), '"', bytes.size());
    return quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - bytes.data()) : bytes.size();
}

BodyToken delimiter(char c) {
    BodyToken t;
    t.kind = BodyToken::Kind::Delim;
    t.delim = c;
    return t;
}

} // namespace

BodyDecoder::BodyDecoder(core::http::RequestBody& body, std::size_t limit) : body_(body), limit_(limit) {}

void BodyDecoder::reserve(std::size_t capacity) {
    // realloc moves a large block by remapping its pages, not by copying them.
    char* p = static_cast<char*>(std::realloc(buf_.get(), capacity));
    if (!p) throw std::bad_alloc();
    (void)buf_.release();
    buf_.reset(p);
    cap_ = capacity;
}

core::Task<void> BodyDecoder::fill_buffer() {
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    // A buffer that a large value grew keeps its size until the request ends: giving it
    // back would not lower the peak, and the next large value would fault in fresh pages.
    if (err_) co_return;

    const std::size_t room = limit_ - taken_;
    // A body that says it has more to come than a large read is read in large pieces:
    // fewer reads, and longer stretches of a content's text to hand on at once.
    std::size_t read = kChunkSize;
    if (const auto left = body_.size_hint(); left && *left > kLargeRead) read = kLargeRead;
    // The buffer grows only when less than the least read is left: a read takes the room
    // there is.
    std::size_t want = cap_ - len_ < kChunkSize ? read : cap_ - len_;
    // One byte past the limit is asked for, to tell a body of exactly the limit (which
    // then ends) from a longer one; it is never kept.
    if (room < want) want = room + 1;
    if (cap_ - len_ < want) reserve(std::max(len_ + want, 2 * cap_));

    auto n = co_await body_.read_some(std::span<char>(buf_.get() + len_, want));
    if (!n) {
        err_ = DecodeError::read_failed(n.error().text());
        co_return;
    }
    if (*n == 0) {
        err_ = DecodeError::eof();
        co_return;
    }
    std::size_t got = *n;
    if (got > room) {
        got = room;
        err_ = DecodeError::too_large();
    }
    len_ += got;
    taken_ += got;
}

core::Task<DecodeResult<unsigned char>> BodyDecoder::peek_byte() {
    for (;;) {
        const char* const base = buf_.get();
        std::size_t i = pos_;
        while (i < len_ && is_json_space(static_cast<unsigned char>(base[i]))) ++i;
        // White space before a token belongs to nothing: consuming it keeps a long run of
        // it from piling up in the buffer.
        pos_ = i;
        if (i < len_) co_return static_cast<unsigned char>(base[i]);
        if (err_) co_return std::unexpected(*err_);
        co_await fill_buffer();
    }
}

core::Task<DecodeResult<std::size_t>> BodyDecoder::value_length() {
    scanner_.reset();
    std::size_t off = 0; // bytes from pos_ fed to the scanner
    bool begun = false;  // a byte other than white space has been fed
    for (;;) {
        if (!begun) {
            // The scan skips white space before a value; skipping it here as well lets the
            // next fill discard it. It stays outside the length, which changes nothing for
            // the callers: next_value drops it anyway.
            while (pos_ < len_ && is_json_space(static_cast<unsigned char>(buf_.get()[pos_]))) ++pos_;
            begun = pos_ < len_;
        }
        if (begun && off < len_ - pos_) {
            const ScanRun run = json_syntax_scan_run(scanner_, unread().substr(off));
            off += run.used;
            switch (run.op) {
            case ScanOp::End: co_return off - 1; // the byte that ended it is not part of it
            case ScanOp::EndObject:
            case ScanOp::EndArray:
                // The top-level value is complete with this bracket; a space stands in for
                // the byte after it, which may never come.
                if (json_syntax_scan(scanner_, ' ') == ScanOp::End) co_return off;
                continue;
            case ScanOp::Error:
                err_ = DecodeError::syntax(scanner_.error.value_or(std::string()));
                co_return std::unexpected(*err_);
            default: break;
            }
        }
        // Every buffered byte is fed.
        if (err_) {
            if (err_->kind == DecodeErrorKind::Eof) {
                // A value that needs the byte after it to end (a number) ends with the body.
                if (begun && json_syntax_scan(scanner_, ' ') == ScanOp::End) co_return off;
                const std::string_view held(buf_.get(), len_);
                const bool text_left = std::any_of(held.begin(), held.end(), [](char c) {
                    return !is_json_space(static_cast<unsigned char>(c));
                });
                err_ = text_left ? DecodeError::unexpected_eof() : DecodeError::eof();
            }
            co_return std::unexpected(*err_);
        }
        co_await fill_buffer(); // keeps the unconsumed bytes, now from index 0, so `off` holds
    }
}

core::Task<DecodeResult<>> BodyDecoder::prepare_value() {
    if (state_ == TokenState::ArrayComma) {
        CO_TRY(auto c, co_await peek_byte());
        if (c != ',') co_return syntax_failure("expected comma after array element");
        ++pos_;
        state_ = TokenState::ArrayValue;
    } else if (state_ == TokenState::ObjectColon) {
        CO_TRY(auto c, co_await peek_byte());
        if (c != ':') co_return syntax_failure("expected colon after object key");
        ++pos_;
        state_ = TokenState::ObjectValue;
    }
    co_return DecodeResult<>{};
}

void BodyDecoder::value_end() {
    switch (state_) {
    case TokenState::ArrayStart:
    case TokenState::ArrayValue: state_ = TokenState::ArrayComma; break;
    case TokenState::ObjectValue: state_ = TokenState::ObjectComma; break;
    default: break;
    }
}

core::Task<DecodeResult<std::string_view>> BodyDecoder::next_value() {
    CO_TRYV(co_await prepare_value());
    if (!allows_value(state_)) co_return syntax_failure("not at beginning of value");
    CO_TRY(auto n, co_await value_length());
    std::string_view raw = unread().substr(0, n);
    pos_ += n;
    while (!raw.empty() && is_json_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
    value_end();
    co_return raw;
}

core::Task<bool> BodyDecoder::more_items() {
    auto c = co_await peek_byte();
    co_return c && *c != ']' && *c != '}';
}

core::Task<DecodeResult<BodyToken>> BodyDecoder::next_token() {
    for (;;) {
        CO_TRY(auto c, co_await peek_byte());
        switch (c) {
        case '[':
        case '{':
            if (!allows_value(state_)) co_return syntax_failure(json_syntax_error_text(state_, c));
            ++pos_;
            stack_.push_back(state_);
            state_ = c == '[' ? TokenState::ArrayStart : TokenState::ObjectStart;
            co_return delimiter(static_cast<char>(c));
        case ']':
        case '}': {
            const bool open = c == ']'
                                  ? state_ == TokenState::ArrayStart || state_ == TokenState::ArrayComma
                                  : state_ == TokenState::ObjectStart || state_ == TokenState::ObjectComma;
            if (!open) co_return syntax_failure(json_syntax_error_text(state_, c));
            ++pos_;
            state_ = stack_.back();
            stack_.pop_back();
            value_end();
            co_return delimiter(static_cast<char>(c));
        }
        case ',':
            if (state_ == TokenState::ArrayComma) {
                ++pos_;
                state_ = TokenState::ArrayValue;
                continue;
            }
            if (state_ == TokenState::ObjectComma) {
                ++pos_;
                state_ = TokenState::ObjectKey;
                continue;
            }
            co_return syntax_failure(json_syntax_error_text(state_, c));
        case ':':
            if (state_ == TokenState::ObjectColon) {
                ++pos_;
                state_ = TokenState::ObjectValue;
                continue;
            }
            co_return syntax_failure(json_syntax_error_text(state_, c));
        case '"':
            if (state_ == TokenState::ObjectStart || state_ == TokenState::ObjectKey) {
                // A key is read as a whole string value of its own.
                const TokenState outer = state_;
                state_ = TokenState::TopValue;
                TextDecoder key(kMaxHeldText);
                auto read = co_await text_value(key);
                if (!read) {
                    state_ = outer;
                    co_return std::unexpected(std::move(read).error());
                }
                BodyToken t;
                t.kind = BodyToken::Kind::Key;
                t.key = std::move(key).finish().text;
                state_ = TokenState::ObjectColon;
                co_return t;
            }
            [[fallthrough]];
        default: {
            if (!allows_value(state_)) co_return syntax_failure(json_syntax_error_text(state_, c));
            CO_TRY(auto raw, co_await next_value());
            BodyToken t;
            t.kind = BodyToken::Kind::Value;
            t.value = raw;
            co_return t;
        }
        }
    }
}

core::Task<DecodeResult<unsigned char>> BodyDecoder::peek_token_value() {
    for (;;) {
        CO_TRY(auto c, co_await peek_byte());
        if (c == ':' && state_ == TokenState::ObjectColon) {
            ++pos_;
            state_ = TokenState::ObjectValue;
            continue;
        }
        if (!allows_value(state_)) co_return syntax_failure(json_syntax_error_text(state_, c));
        co_return c;
    }
}

core::Task<DecodeResult<unsigned char>> BodyDecoder::stream_value(const std::function<void(std::string_view)>& piece) {
    return scan_value(&piece);
}

core::Task<DecodeResult<unsigned char>> BodyDecoder::skip_value() { return scan_value(nullptr); }

core::Task<DecodeResult<JsonKind>> BodyDecoder::text_value(TextDecoder& text) {
    const std::function<void(std::string_view)> piece = [&text](std::string_view content) { text.feed(content); };
    CO_TRY(auto first, co_await stream_value(piece));
    co_return json_kind_of(first);
}

// next_value's reading, with each byte taken as soon as the scan has it: the value ends
// where value_length would end it.
core::Task<DecodeResult<unsigned char>> BodyDecoder::scan_value(const std::function<void(std::string_view)>* piece) {
    CO_TRYV(co_await prepare_value());
    if (!allows_value(state_)) co_return syntax_failure("not at beginning of value");
    scanner_.reset();
    bool begun = false;
    unsigned char first = 0;
    for (;;) {
        if (!begun) {
            while (pos_ < len_ && is_json_space(static_cast<unsigned char>(buf_.get()[pos_]))) ++pos_;
            if (pos_ < len_) {
                begun = true;
                first = static_cast<unsigned char>(buf_.get()[pos_]);
                if (first != '"') piece = nullptr; // only a string's text is handed on
            }
        }
        while (begun && pos_ < len_) {
            const std::string_view rest = unread();
            if (!piece) { // nothing to hand on: the scan's fast form over all that is here
                const ScanRun run = json_syntax_scan_run(scanner_, rest);
                if (run.op == ScanOp::Error) co_return scan_failure();
                if (run.op == ScanOp::End) { // the byte after the value, left unread
                    pos_ += run.used - 1;
                    value_end();
                    co_return first;
                }
                pos_ += run.used;
                if (run.op != ScanOp::Continue) { // a closing bracket ended it
                    value_end();
                    co_return first;
                }
                continue;
            }
            if (in_string(scanner_.step)) {
                const std::size_t run = string_run(rest);
                if (run > 0) {
                    if (json_syntax_scan_run(scanner_, rest.substr(0, run)).op == ScanOp::Error)
                        co_return scan_failure();
                    (*piece)(rest.substr(0, run));
                    pos_ += run;
                    continue;
                }
            }
            const bool was_in_string = in_string(scanner_.step);
            const ScanOp op = json_syntax_scan(scanner_, static_cast<unsigned char>(rest.front()));
            if (op == ScanOp::Error) co_return scan_failure();
            if (op == ScanOp::End) { // the byte after the value, left unread
                value_end();
                co_return first;
            }
            ++pos_;
            // A double quote that leaves the string open was escaped: content too.
            if (was_in_string && in_string(scanner_.step)) (*piece)(rest.substr(0, 1));
        }
        if (err_) {
            if (err_->kind == DecodeErrorKind::Eof) {
                // A value that needs the byte after it to end (a number) ends with the body.
                if (begun && json_syntax_scan(scanner_, ' ') == ScanOp::End) {
                    value_end();
                    co_return first;
                }
                err_ = begun ? DecodeError::unexpected_eof() : DecodeError::eof();
            }
            co_return std::unexpected(*err_);
        }
        co_await fill_buffer();
    }
}

std::unexpected<DecodeError> BodyDecoder::scan_failure() {
    err_ = DecodeError::syntax(scanner_.error.value_or(std::string()));
    return std::unexpected(*err_);
}

core::Task<DecodeResult<>> BodyDecoder::refill_inside_object() {
    if (err_) {
        // The object has begun, so a body that ends here ends inside a value.
        if (err_->kind == DecodeErrorKind::Eof) err_ = DecodeError::unexpected_eof();
        co_return std::unexpected(*err_);
    }
    co_await fill_buffer();
    co_return DecodeResult<>{};
}

core::Task<DecodeResult<bool>> BodyDecoder::open_object() {
    CO_TRYV(co_await prepare_value());
    if (!allows_value(state_)) co_return syntax_failure("not at beginning of value");
    auto c = co_await peek_byte();
    if (!c || *c != '{') co_return false;
    // The white space peek_byte took is what the scan would have skipped.
    scanner_.reset();
    json_syntax_scan(scanner_, '{');
    ++pos_;
    object_closed_ = false;
    co_return true;
}

core::Task<DecodeResult<std::optional<std::string>>> BodyDecoder::next_member() {
    if (object_closed_) {
        object_closed_ = false;
        value_end();
        co_return std::nullopt;
    }
    // White space, then the key, then the ":" after it; every byte taken as it is fed,
    // the key's text decoded as it comes.
    TextDecoder key(kMaxHeldText);
    bool in_key = false;
    for (;;) {
        while (pos_ < len_) {
            const std::string_view rest = unread();
            if (in_key && in_string(scanner_.step)) {
                const std::size_t run = string_run(rest);
                if (run > 0) {
                    if (json_syntax_scan_run(scanner_, rest.substr(0, run)).op == ScanOp::Error)
                        co_return scan_failure();
                    key.feed(rest.substr(0, run));
                    pos_ += run;
                    continue;
                }
            }
            const bool was_in_string = in_string(scanner_.step);
            const ScanOp op = json_syntax_scan(scanner_, static_cast<unsigned char>(rest.front()));
            if (op == ScanOp::Error) co_return scan_failure();
            ++pos_;
            if (!in_key) {
                if (op == ScanOp::BeginLiteral) {
                    in_key = true;
                } else if (op == ScanOp::EndObject) { // "{}"
                    value_end();
                    co_return std::nullopt;
                }
                continue; // white space
            }
            if (was_in_string && in_string(scanner_.step)) key.feed(rest.substr(0, 1)); // an escaped quote
            if (op == ScanOp::ObjectKey) co_return std::move(key).finish().text;
        }
        CO_TRYV(co_await refill_inside_object());
    }
}

core::Task<DecodeResult<unsigned char>> BodyDecoder::peek_member_value() {
    // The scan stands before a value, where it skips the white space peek_byte takes.
    auto c = co_await peek_byte();
    if (!c && c.error().kind == DecodeErrorKind::Eof) {
        err_ = DecodeError::unexpected_eof(); // inside the object, as refill_inside_object says
        co_return std::unexpected(*err_);
    }
    co_return c;
}

core::Task<DecodeResult<std::string_view>> BodyDecoder::member_value() {
    return read_member_value(MemberRead::Keep, TextSink{});
}

core::Task<DecodeResult<>> BodyDecoder::skip_member_value() {
    CO_TRYV(co_await read_member_value(MemberRead::Skip, TextSink{}));
    co_return DecodeResult<>{};
}

core::Task<DecodeResult<>> BodyDecoder::stream_member_string(const std::function<void(std::string_view)>& piece) {
    CO_TRYV(co_await read_member_value(MemberRead::Stream, {.piece = &piece}));
    co_return DecodeResult<>{};
}

core::Task<DecodeResult<>> BodyDecoder::stream_member_string_batched(
    std::size_t batch, const std::function<core::Task<void>(std::string_view)>& stretch) {
    CO_TRYV(co_await read_member_value(MemberRead::Batch, {.stretch = &stretch, .batch = batch}));
    co_return DecodeResult<>{};
}

// Feeds the scan the member's value and the "," or "}" after it, which ends it (a number
// ends only there). Keep holds the value from its first byte on; Skip and Stream take
// every byte as it is fed, Stream handing the string's content to the piece sink first;
// Batch holds the string's content from its opening quote on and hands it to the stretch
// sink once a batch of it is held, or at its closing quote.
core::Task<DecodeResult<std::string_view>> BodyDecoder::read_member_value(MemberRead how, TextSink sink) {
    std::size_t off = 0; // bytes from pos_ fed and not taken
    bool begun = false;
    bool holding = false; // Keep: the value; Batch: the string's content not yet handed on
    const auto take_fed = [&] {
        if (holding) return;
        pos_ += off;
        off = 0;
    };
    // Batch: the content held goes to the sink and is taken.
    const auto hand_on = [&](std::size_t n) -> core::Task<void> {
        if (n > 0) co_await (*sink.stretch)(unread().substr(0, n));
        pos_ += off;
        off = 0;
    };
    for (;;) {
        while (off < len_ - pos_) {
            const std::string_view rest = unread().substr(off);
            if (begun && in_string(scanner_.step)) {
                const std::size_t run = string_run(rest);
                if (run > 0) {
                    if (json_syntax_scan_run(scanner_, rest.substr(0, run)).op == ScanOp::Error) co_return scan_failure();
                    if (how == MemberRead::Stream) (*sink.piece)(rest.substr(0, run));
                    off += run;
                    take_fed();
                    continue;
                }
            }
            const bool was_in_string = in_string(scanner_.step);
            const ScanOp op = json_syntax_scan(scanner_, static_cast<unsigned char>(rest.front()));
            ++off;
            if (op == ScanOp::Error) co_return scan_failure();
            if (!begun) {
                if (op != ScanOp::SkipSpace) {
                    begun = true;
                    pos_ += off - 1; // the value starts with this byte
                    off = 1;
                    holding = how == MemberRead::Keep;
                }
                take_fed();
                // Batch holds what follows the opening quote.
                if (begun && how == MemberRead::Batch) holding = true;
                continue;
            }
            if (was_in_string && in_string(scanner_.step)) {
                // A double quote that leaves the string open was escaped: content too.
                if (how == MemberRead::Stream) (*sink.piece)(rest.substr(0, 1));
            } else if (was_in_string && how == MemberRead::Batch) { // the closing quote
                holding = false;
                co_await hand_on(off - 1);
                continue;
            }
            const bool comma = op == ScanOp::ObjectValue && scanner_.parse_stack.size() == 1;
            const bool close = op == ScanOp::EndObject && scanner_.end_top;
            if (!comma && !close) {
                take_fed();
                continue;
            }
            std::string_view raw;
            if (how == MemberRead::Keep) {
                raw = unread().substr(0, off - 1);
                while (!raw.empty() && is_json_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
            }
            pos_ += off;
            object_closed_ = close;
            co_return raw;
        }
        if (how == MemberRead::Batch && holding) {
            if (off >= sink.batch) co_await hand_on(off);
            // Room for a whole batch, so that it is read in a few large pieces; only once
            // the content has filled a read, or every small content that two reads split
            // would cost a batch's buffer.
            if (off >= kChunkSize && cap_ < sink.batch + kChunkSize) reserve(sink.batch + kChunkSize);
        }
        CO_TRYV(co_await refill_inside_object());
    }
}

namespace {

// A stretch of a content's text, decoded and hashed on the blocking pool unless it is
// short.
core::Task<void> decode_stretch(Base64ContentDecoder& content, std::string_view text) {
    if (text.size() < kDecodeInPlace) {
        content.feed_json(text);
        co_return;
    }
    co_await core::run_blocking([&content, text] { content.feed_json(text); });
}

} // namespace

core::Task<DecodeResult<ChangeRequest>> read_change(BodyDecoder& dec, std::size_t max_content) {
    CO_TRY(auto is_object, co_await dec.open_object());
    if (!is_object) {
        CO_TRY(auto first, co_await dec.skip_value());
        co_return decode_change_kind(json_kind_of(first));
    }
    ChangeDecoder change(max_content);
    for (;;) {
        CO_TRY(auto key, co_await dec.next_member());
        if (!key) break;
        const std::optional<ChangeField> field = ChangeDecoder::field(*key);
        if (!field) {
            CO_TRYV(co_await dec.skip_member_value());
            continue;
        }
        CO_TRY(auto first, co_await dec.peek_member_value());
        const JsonKind kind = json_kind_of(first);
        if (kind == JsonKind::String && *field == ChangeField::ContentBase64) {
            Base64ContentDecoder& content = change.begin_content();
            const std::function<core::Task<void>(std::string_view)> stretch = [&content](std::string_view text) {
                return decode_stretch(content, text);
            };
            CO_TRYV(co_await dec.stream_member_string_batched(kContentBatch, stretch));
        } else if (kind == JsonKind::String && (*field == ChangeField::Path || *field == ChangeField::Blob)) {
            TextDecoder text(kMaxHeldText);
            const std::function<void(std::string_view)> piece = [&text](std::string_view content) {
                text.feed(content);
            };
            CO_TRYV(co_await dec.stream_member_string(piece));
            change.text_member(*field, std::move(text).finish().text);
        } else if (kind == JsonKind::Bool && (*field == ChangeField::Delete || *field == ChangeField::Executable)) {
            CO_TRY(auto raw, co_await dec.member_value()); // true or false: a few bytes
            change.member(*field, raw);
        } else {
            // The kind is all that counts: null, or a kind the field does not take.
            CO_TRYV(co_await dec.skip_member_value());
            change.kind_member(*field, kind);
        }
    }
    co_return std::move(change).finish();
}

core::Task<DecodeResult<std::string>> decode_request_body(core::http::RequestBody& body, std::size_t limit) {
    BodyDecoder decoder(body, limit);
    CO_TRY(auto raw, co_await decoder.next_value());
    co_return std::string(raw);
}

} // namespace zerva::hosted
