/*
 * Keeps header fields in a flat list searched front to back without regard to ASCII case, and
 * reads request bodies through a replaceable source. Lookups hand out pointers and views into that
 * list, good only until the headers change. Chunked reads of a body build on its plain read.
 */
#include "core/http.hpp"

#include <algorithm>
#include <cstring>

namespace zerva::core::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A body over bytes held in memory.
class StringSource final : public RequestBody::Source {
public:
    explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}

    Task<Result<std::size_t>> read_some(std::span<char> buf) override {
        // offset_ never passes the size, so the subtraction cannot wrap; once all is read, n is 0,
        // the mark of the end.
        std::size_t n = std::min(buf.size(), bytes_.size() - offset_);
        std::memcpy(buf.data(), bytes_.data() + offset_, n);
        offset_ += n;
        co_return n;
    }
    bool at_end() const override { return offset_ == bytes_.size(); }
    std::optional<std::uint64_t> size_hint() const override { return bytes_.size() - offset_; }

private:
    std::string bytes_;
    std::size_t offset_ = 0;
};

} // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // Setting bit 0x20 folds capitals onto small letters ('A', 0x41, becomes 0x61); bytes from
        // 0x80 up stay above 'z' and are refused.
        const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_header_value(std::string_view s) {
    // Unsigned, so that bytes from 0x80 up pass; as negative signed values they would count as
    // control bytes.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
    // Erased before name is moved from; the new field goes to the end, not to the old one's place.
    erase(name);
    add(std::move(name), std::move(value));
}

std::size_t Headers::erase(std::string_view name) {
    return std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

const std::string* Headers::find(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return &f.value;
    return nullptr;
}

std::string_view Headers::get(std::string_view name) const {
    const auto* v = find(name);
    return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (iequals(f.name, name)) out.emplace_back(f.value);
    return out;
}

RequestBody RequestBody::from_string(std::string bytes) {
    return RequestBody(std::make_unique<StringSource>(std::move(bytes)));
}

Task<Result<std::size_t>> RequestBody::read_some(std::span<char> buf) {
    if (!source_ || buf.empty()) co_return std::size_t{0};
    co_return co_await source_->read_some(buf);
}

Task<Result<std::string>> RequestBody::next_chunk(std::size_t max) {
    std::size_t want = std::max<std::size_t>(max, 1);
    // With max 65536 and 10 bytes left the buffer is 10 bytes; with none left it is still 1, as
    // read_some answers an empty buffer with 0 without asking the source.
    if (auto hint = size_hint()) want = static_cast<std::size_t>(std::clamp<std::uint64_t>(*hint, 1, want));
    std::string chunk(want, '\0');
    CO_TRY(auto n, co_await read_some(chunk));
    chunk.resize(n);
    co_return chunk;
}

} // namespace zerva::core::http
