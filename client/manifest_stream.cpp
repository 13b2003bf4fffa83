#include "client/manifest_stream.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "client/api.hpp"

namespace zerva::client {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// Where the handler stands in the answer.
enum class Place : std::uint8_t { Top, Root, Files, File, Done };
// What the value after the last key goes to.
enum class Slot : std::uint8_t { None, At, Files, Path, Blob, Size, Executable, Url, Skip };

// Fills the manifest as the parser reads; returns false (and so stops the parser) at
// the first thing that is not the server's own shape.
class ManifestHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    ManifestHandler(Manifest* out, const ManifestFilter* keep) : out_(out), keep_(keep) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) {
        if (skipping()) return true;
        if (place_ == Place::Top) {
            place_ = Place::Root;
            return true;
        }
        if (place_ == Place::Files && slot_ == Slot::None) {
            place_ = Place::File;
            seen_ &= kRootFields;
            file_.path.clear();
            file_.blob.clear();
            file_.url.clear();
            file_.size = 0;
            file_.executable = false;
            kept_ = Kept::Unknown;
            return true;
        }
        return skip_container(ec);
    }
    bool on_object_end(std::size_t, error_code&) {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (place_ == Place::File) {
            place_ = Place::Files;
            if (kept_ == Kept::Unknown) kept_ = keeps(file_.path) ? Kept::Yes : Kept::No;
            if (kept_ == Kept::Yes) out_->files.push_back(std::move(file_));
        } else {
            place_ = Place::Done;
        }
        return true;
    }
    bool on_array_begin(error_code& ec) {
        if (skipping()) return true;
        if (place_ == Place::Root && slot_ == Slot::Files) {
            place_ = Place::Files;
            slot_ = Slot::None;
            return true;
        }
        return skip_container(ec);
    }
    bool on_array_end(std::size_t, error_code&) {
        if (skip_ > 0) --skip_;
        else place_ = Place::Root;
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        if (skip_ == 0) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code& ec) {
        if (skip_ > 0) return true;
        key_.append(s.data(), s.size());
        slot_ = place_ == Place::Root ? root_slot(key_) : file_slot(key_);
        key_.clear();
        if (slot_ == Slot::Skip) return true;
        const auto bit = std::uint8_t(1u << static_cast<unsigned>(slot_));
        if (seen_ & bit) return refuse(ec); // the record reader words the duplicate
        seen_ |= bit;
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
        if (skip_ > 0 || slot_ == Slot::Skip) return true;
        std::string* to = text_slot();
        if (!to) return refuse(ec);
        // The texts of a file already dropped by its path are not kept.
        if (place_ != Place::File || kept_ != Kept::No) to->append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t n, error_code& ec) {
        if (!on_string_part(s, n, ec)) return false;
        // The server writes the path first: a file the filter drops is known before its
        // blob id and its URL, some hundred bytes of each record, are read.
        if (skip_ == 0 && slot_ == Slot::Path && place_ == Place::File) kept_ = keeps(file_.path) ? Kept::Yes : Kept::No;
        return scalar_done();
    }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, error_code& ec) {
        if (skip_ == 0 && slot_ == Slot::Size) file_.size = v;
        else if (!skippable()) return refuse(ec);
        return scalar_done();
    }
    bool on_uint64(std::uint64_t, json::string_view, error_code& ec) { return other_scalar(ec); }
    bool on_double(double, json::string_view, error_code& ec) { return other_scalar(ec); }
    bool on_bool(bool v, error_code& ec) {
        if (skip_ == 0 && slot_ == Slot::Executable) file_.executable = v;
        else if (!skippable()) return refuse(ec);
        return scalar_done();
    }
    bool on_null(error_code& ec) {
        // Every field's null is its empty value, which a field read once still holds.
        if (skip_ == 0 && slot_ == Slot::None) return refuse(ec);
        return scalar_done();
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

    bool done() const { return place_ == Place::Done; }

private:
    static Slot root_slot(std::string_view key) {
        if (key == "at") return Slot::At;
        if (key == "files") return Slot::Files;
        return Slot::Skip;
    }
    static Slot file_slot(std::string_view key) {
        if (key == "path") return Slot::Path;
        if (key == "blob") return Slot::Blob;
        if (key == "size") return Slot::Size;
        if (key == "executable") return Slot::Executable;
        if (key == "url") return Slot::Url;
        return Slot::Skip;
    }

    bool keeps(std::string_view path) const { return !*keep_ || (*keep_)(path); }

    bool skipping() {
        if (skip_ == 0) return false;
        ++skip_;
        return true;
    }
    // A container where a skipped key's value stands is passed over whole.
    bool skip_container(error_code& ec) {
        if (slot_ != Slot::Skip) return refuse(ec);
        skip_ = 1;
        slot_ = Slot::None;
        return true;
    }
    bool skippable() const { return skip_ > 0 || slot_ == Slot::Skip; }
    bool other_scalar(error_code& ec) {
        if (!skippable()) return refuse(ec);
        return scalar_done();
    }
    bool scalar_done() {
        if (skip_ == 0) slot_ = Slot::None;
        return true;
    }
    std::string* text_slot() {
        switch (slot_) {
        case Slot::At: return &out_->at;
        case Slot::Path: return &file_.path;
        case Slot::Blob: return &file_.blob;
        case Slot::Url: return &file_.url;
        default: return nullptr;
        }
    }
    static bool refuse(error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    static constexpr std::uint8_t kRootFields = (1u << static_cast<unsigned>(Slot::At)) |
                                                (1u << static_cast<unsigned>(Slot::Files));

    Manifest* out_;
    const ManifestFilter* keep_;
    Place place_ = Place::Top;
    Slot slot_ = Slot::None;
    std::uint8_t seen_ = 0; // the fields read of the answer and of the file being read, a bit each
    std::size_t skip_ = 0;  // depth inside a container being passed over
    ManifestFile file_;     // the file being read; its buffers serve the next one when it is not kept
    std::string key_;
    enum class Kept : std::uint8_t { Unknown, Yes, No } kept_ = Kept::Unknown; // the filter's word on file_
};

json::parse_options manifest_parse_options() {
    json::parse_options o;
    o.max_depth = 127; // as the record reader parses, so that nesting it refuses is never taken here
    return o;
}

bool all_white_space(std::string_view s) { return s.find_first_not_of(" \t\n\r") == std::string_view::npos; }

} // namespace

struct ManifestStream::Parser {
    Manifest out;
    json::basic_parser<ManifestHandler> parser;
    bool failed = false;
    bool complete = false;

    explicit Parser(const ManifestFilter* keep) : parser(manifest_parse_options(), &out, keep) {}
};

ManifestStream::ManifestStream(ManifestFilter keep) : keep_(std::move(keep)) {
    parser_ = std::make_unique<Parser>(&keep_);
}

ManifestStream::~ManifestStream() = default;

void ManifestStream::feed(std::string_view bytes) {
    Parser& p = *parser_;
    if (p.failed || bytes.empty()) return;
    if (p.complete) {
        p.failed = !all_white_space(bytes);
        return;
    }
    error_code ec;
    const std::size_t used = p.parser.write_some(true, bytes.data(), bytes.size(), ec);
    if (ec) {
        p.failed = true;
        return;
    }
    if (p.parser.done()) {
        p.complete = true;
        p.failed = !all_white_space(bytes.substr(used));
    }
}

ApiResult<Manifest> ManifestStream::finish(std::string_view body) {
    Parser& p = *parser_;
    if (!p.failed && !p.complete) {
        error_code ec;
        p.parser.write_some(false, nullptr, 0, ec);
        p.failed = ec || !p.parser.done();
    }
    if (!p.failed && p.parser.handler().done()) {
        streamed_ = true;
        return std::move(p.out);
    }
    auto read = ApiClient::decode_answer<Manifest>(body, parse_manifest);
    if (read && keep_) std::erase_if(read->files, [&](const ManifestFile& f) { return !keep_(f.path); });
    return read;
}

} // namespace zerva::client
