#include "workdir/state_file.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "client/records.hpp"
#include "core/check.hpp"
#include "core/clock.hpp"
#include "core/heap.hpp"
#include "core/json_reader.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "workdir/paths.hpp"
#include "workdir/walk.hpp"
#include "workdir/writes.hpp"

namespace zerva::workdir {

// ---- Writing the state file

namespace {

// The file in one buffer, written front to back: a state of thousands of files is most of
// a megabyte, and building its pieces apart and joining them copied it over and over.
class StateWriter {
public:
    explicit StateWriter(size_t reserve) { out_.reserve(reserve); }

    // A new line indented by two blanks per level, after a comma unless the item opens its
    // object or array.
    void item(int level) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_.append(static_cast<size_t>(level) * 2, ' ');
    }
    // A member's `"key": `.
    void key(int level, std::string_view k) {
        item(level);
        text(k);
        out_ += ": ";
    }
    void text(std::string_view t) { core::append_json_string(out_, t, true); }
    void number(int64_t n) { core::append_decimal(out_, n); }
    void raw(std::string_view r) { out_ += r; }
    // A bool member, written only when true.
    void flag(int level, std::string_view k, bool value) {
        if (!value) return;
        key(level, k);
        out_ += "true";
    }
    // Opens an object or array whose items follow at the next level.
    void open(char c) {
        out_ += c;
        first_ = true;
    }
    // Closes it on a line of its own at `level`; an object without members stays "{}".
    void close(int level, char c) {
        if (!first_) {
            out_ += '\n';
            out_.append(static_cast<size_t>(level) * 2, ' ');
        }
        out_ += c;
        first_ = false;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool first_ = true; // nothing written yet in the innermost open object or array
};

} // namespace

std::string render_state(const State& s) {
    // Some 150 bytes of layout and numbers per file beside its path, and a little more when
    // escapes lengthen names.
    size_t reserve = 256 + s.repo.size() + s.workspace.size() + s.base.size();
    for (const auto& [path, f] : s.files) reserve += path.size() + f.blob.size() + 160;
    for (const auto& c : s.conflicts) reserve += c.path.size() + 64;
    StateWriter w(reserve);
    w.open('{');
    w.key(1, "repo");
    w.text(s.repo);
    if (!s.workspace.empty()) {
        w.key(1, "workspace");
        w.text(s.workspace);
    }
    w.key(1, "base");
    w.text(s.base);
    w.key(1, "files");
    w.open('{');
    for (const auto& [path, f] : s.files) {
        w.key(2, path);
        w.open('{');
        w.key(3, "blob");
        w.text(f.blob);
        w.key(3, "size");
        w.number(f.size);
        w.key(3, "mtime");
        w.number(f.mtime);
        w.flag(3, "executable", f.executable);
        w.close(2, '}');
    }
    w.close(1, '}');
    if (!s.conflicts.empty()) {
        w.key(1, "conflicts");
        w.open('[');
        for (const auto& c : s.conflicts) {
            w.item(2);
            w.open('{');
            w.key(3, "path");
            w.text(c.path);
            w.flag(3, "binary", c.binary);
            w.close(2, '}');
        }
        w.close(1, ']');
    }
    w.key(1, "written_at");
    w.number(s.written_at);
    w.close(0, '}');
    w.raw("\n");
    return w.take();
}

// ---- Reading the state file

namespace {

// A reader for exactly the state file's records. A key of a record (the state, a file's
// entry, a conflict) given twice is refused; a path given twice in `files` keeps the
// later entry, as a map would. It reads numbers as exact 64-bit integers and says where
// it stopped. Values of unknown keys, however often given, are checked and skipped.
class StateReader {
public:
    explicit StateReader(std::string_view s) : s_(s) {}

    core::Result<State> read() {
        State state;
        ws();
        TRY(object(client::expecting::kState, [&](std::string_view key) { return state_field(state, key); }));
        ws();
        if (pos_ < s_.size()) return fail("trailing characters");
        return state;
    }

private:
    using Step = core::Result<>;

    // Reading stopped at the byte at pos_ (or at the end).
    std::unexpected<core::Error> fail(std::string msg) const { return fail_past(std::move(msg), pos_ + 1); }
    // Reading stopped just before `past`.
    std::unexpected<core::Error> fail_past(std::string msg, size_t past) const {
        return std::unexpected(core::Error(msg + core::json_position_text(s_, past)));
    }

    void ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool null_here() const { return at('n') && s_.substr(pos_).starts_with("null"); }

    // A value of the wrong kind: skipped (it must still be valid), then named at its
    // opening bracket or its last byte.
    std::unexpected<core::Error> wrong_kind(std::string_view expecting) {
        const size_t start = pos_;
        if (auto r = skip_value(0); !r) return std::unexpected(r.error());
        // An object or array is named by its kind alone: parsed, a deep one would meet the
        // parser's own depth limit instead.
        const bool container = s_[start] == '{' || s_[start] == '[';
        boost::system::error_code ec;
        const boost::json::value v = !container       ? boost::json::parse(s_.substr(start, pos_ - start), ec)
                                     : s_[start] == '[' ? boost::json::value(boost::json::array())
                                                        : boost::json::value(boost::json::object());
        if (ec) return fail_past("number out of range", pos_);
        return fail_past(client::invalid_type_error(v, expecting).message(), container ? start + 1 : pos_);
    }

    // An object whose members go to `field(key)`, which reads the value; the key is the
    // reader's own string, which `field` may take.
    template <class Field>
    Step object(std::string_view expecting, Field&& field) {
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        if (!at('{')) return wrong_kind(expecting);
        ++pos_;
        ws();
        if (at('}')) {
            ++pos_;
            return {};
        }
        for (;;) {
            ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (at('}')) return fail("trailing comma");
            if (!at('"')) return fail("key must be a string");
            auto key = string();
            if (!key) return std::unexpected(key.error());
            key_end_ = pos_;
            ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (!at(':')) return fail("expected `:`");
            ++pos_;
            ws();
            TRY(field(*key));
            if (!TRY(next_or_end('}', "EOF while parsing an object"))) return {};
        }
    }

    // After an item: true when a comma says another follows, false at the closing bracket.
    core::Result<bool> next_or_end(char close, const char* eof) {
        ws();
        if (pos_ >= s_.size()) return fail(eof);
        if (at(',')) {
            ++pos_;
            return true;
        }
        if (at(close)) {
            ++pos_;
            return false;
        }
        return fail(std::string("expected `,` or `") + close + "`");
    }

    // An array whose elements `item()` reads.
    template <class Item>
    Step array(std::string_view expecting, Item&& item) {
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        if (!at('[')) return wrong_kind(expecting);
        ++pos_;
        ws();
        if (at(']')) {
            ++pos_;
            return {};
        }
        for (;;) {
            ws();
            if (at(']')) return fail("trailing comma");
            TRY(item());
            if (!TRY(next_or_end(']', "EOF while parsing a list"))) return {};
        }
    }

    // A record key given twice is refused; `seen` holds one bit per field.
    Step once(unsigned& seen, unsigned bit, std::string_view key) {
        if (seen & bit) return fail_past("duplicate field `" + std::string(key) + "`", key_end_);
        seen |= bit;
        return {};
    }

    Step state_field(State& st, std::string_view key) {
        static constexpr std::string_view keys[] = {"repo", "workspace", "base", "files", "conflicts", "written_at"};
        const auto k = static_cast<size_t>(std::find(std::begin(keys), std::end(keys), key) - std::begin(keys));
        if (k == std::size(keys)) return skip_value(0);
        TRY(once(state_seen_, 1u << k, key));
        switch (k) {
        case 0: return text(st.repo);
        case 1: return text(st.workspace);
        case 2: return text(st.base);
        case 3: return files(st.files);
        case 4: return conflicts(st.conflicts);
        default: return integer(st.written_at);
        }
    }

    Step files(std::map<std::string, FileState>& files) {
        if (null_here()) return literal("null");
        return object("a map", [&](std::string& path) -> Step {
            FileState f;
            unsigned seen = 0;
            auto field = [&](std::string_view key) -> Step {
                static constexpr std::string_view keys[] = {"blob", "size", "mtime", "executable"};
                const auto k =
                    static_cast<size_t>(std::find(std::begin(keys), std::end(keys), key) - std::begin(keys));
                if (k == std::size(keys)) return skip_value(0);
                TRY(once(seen, 1u << k, key));
                switch (k) {
                case 0: return text(f.blob);
                case 1: return integer(f.size);
                case 2: return integer(f.mtime);
                default: return boolean(f.executable);
                }
            };
            TRY(object(client::expecting::kFileState, field));
            // The file lists paths in order, so each goes in at the end without a search;
            // a path given twice keeps the later entry.
            files.insert_or_assign(files.end(), std::move(path), std::move(f));
            return {};
        });
    }

    Step conflicts(std::vector<Conflict>& list) {
        if (null_here()) return literal("null");
        return array("a sequence", [&]() -> Step {
            Conflict c;
            unsigned seen = 0;
            auto field = [&](std::string_view key) -> Step {
                const unsigned bit = key == "path" ? 1 : key == "binary" ? 2 : 0;
                if (bit == 0) return skip_value(0);
                TRY(once(seen, bit, key));
                return bit == 1 ? text(c.path) : boolean(c.binary);
            };
            TRY(object(client::expecting::kConflict, field));
            list.push_back(std::move(c));
            return {};
        });
    }

    Step text(std::string& out) {
        if (null_here()) return literal("null");
        if (!at('"')) return wrong_kind("a string");
        auto v = string();
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }

    Step boolean(bool& out) {
        if (null_here()) return literal("null");
        for (const bool value : {true, false}) {
            const std::string_view word = value ? "true" : "false";
            if (!s_.substr(pos_).starts_with(word)) continue;
            out = value;
            return literal(word);
        }
        return wrong_kind("a boolean");
    }

    Step integer(int64_t& out) {
        if (null_here()) return literal("null");
        if (!at('-') && !(pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')) return wrong_kind("i64");
        const size_t start = pos_;
        TRY(number());
        const std::string_view num = s_.substr(start, pos_ - start);
        if (std::any_of(num.begin(), num.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
            pos_ = start;
            return wrong_kind("i64");
        }
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), out);
        if (ec != std::errc() || p != num.data() + num.size())
            return fail_past("invalid value: integer `" + std::string(num) + "`, expected i64", pos_);
        return {};
    }

    // The JSON number grammar; the caller reads the digits.
    Step number() {
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        if (at('-')) ++pos_;
        if (at('0')) ++pos_;
        else if (!digits()) return fail("invalid number");
        if (at('.')) {
            ++pos_;
            if (!digits()) return fail("invalid number");
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (!digits()) return fail("invalid number");
        }
        return {};
    }

    Step literal(std::string_view word) {
        for (char c : word) {
            if (pos_ >= s_.size()) return fail("EOF while parsing a value");
            if (s_[pos_] != c) return fail("expected ident");
            ++pos_;
        }
        return {};
    }

    // Past the bytes of a string that need no look (no quote, backslash or control
    // character), eight at a time: a state file is mostly paths and blob ids.
    void skip_plain_run() {
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
        auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        while (pos_ + 8 <= s_.size()) {
            uint64_t w;
            std::memcpy(&w, s_.data() + pos_, 8);
            const uint64_t below_blank = (w - kOnes * 0x20) & ~w & kHighs;
            if (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | below_blank) return;
            pos_ += 8;
        }
    }

    core::Result<std::string> string() {
        ++pos_; // the opening quote
        std::string out;
        while (pos_ < s_.size()) {
            const size_t run_start = pos_;
            skip_plain_run();
            while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                   static_cast<unsigned char>(s_[pos_]) >= 0x20)
                ++pos_;
            const std::string_view run = s_.substr(run_start, pos_ - run_start);
            if (const size_t ok = core::valid_utf8_prefix(run); ok != run.size()) {
                pos_ = run_start + ok;
                return fail("invalid unicode code point");
            }
            out += run;
            if (pos_ >= s_.size()) break;
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c != '\\') {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            const core::JsonEscape e = core::read_json_escape(s_, pos_, core::LoneSurrogate::Refuse, out);
            pos_ = e.end;
            if (e.status != core::EscapeStatus::Ok) return fail(std::string(core::json_escape_failure(e.status)));
        }
        return fail("EOF while parsing a string");
    }

    // Any one value, checked and dropped.
    Step skip_value(int depth) {
        if (depth > 128) return fail("recursion limit exceeded");
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        const char c = s_[pos_];
        if (c == '"') {
            TRY(string());
            return {};
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (c == '{')
            return object("", [&](std::string_view) {
                return skip_value(depth + 1);
            });
        if (c == '[') return array("", [&] { return skip_value(depth + 1); });
        return fail("expected value");
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t key_end_ = 0; // after the closing quote of the last key read
    unsigned state_seen_ = 0;
};

std::string state_path(std::string_view root) { return join_repo_path(root, ".zerva/state.json"); }

// The state file's bytes, mapped from the page cache rather than copied into the heap:
// on a virtual machine each first touch of a fresh heap page costs tens of microseconds,
// and a state of thousands of files is most of a megabyte. The file is only ever replaced
// by a rename, never rewritten in place, so the mapping keeps the bytes it was made of.
class StateBytes {
public:
    StateBytes() = default;
    StateBytes(const StateBytes&) = delete;
    StateBytes& operator=(const StateBytes&) = delete;
    ~StateBytes() {
        if (mapped_) ::munmap(mapped_, size_);
    }

    // 0, or the errno of the open or of the read.
    int load(const char* path) {
        core::UniqueFd fd(::openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
        if (!fd) return errno;
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            const auto size = static_cast<size_t>(st.st_size);
            void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
            if (at != MAP_FAILED) {
                mapped_ = at;
                size_ = size;
                return 0;
            }
        }
        // Anything that cannot be mapped (an empty file, a special one) is read as it is.
        auto bytes = read_rest_of_file(fd.get());
        if (!bytes) return bytes.error();
        read_ = std::move(*bytes);
        return 0;
    }

    std::string_view view() const {
        return mapped_ ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(read_);
    }

private:
    void* mapped_ = nullptr;
    size_t size_ = 0;
    std::string read_;
};

FolderResult<State> load_state(std::string_view root) {
    const std::string path = state_path(root);
    StateBytes bytes;
    if (const int err = bytes.load(path.c_str()); err != 0) {
        if (err == ENOENT) return std::unexpected(FolderError(NotFolder{}));
        return std::unexpected(FolderError(core::PathError("open", path, core::IoError::os(err))));
    }
    // The records parsed from the file take some twice its size.
    core::prefault_heap(2 * bytes.view().size());
    auto state = parse_state(bytes.view());
    if (!state) return std::unexpected(FolderError(core::Error(".zerva/state.json is damaged: " + state.error().text())));
    return std::move(*state);
}

} // namespace

core::Result<State> parse_state(std::string_view bytes) { return StateReader(bytes).read(); }

core::Result<std::string> absolute_path(std::string_view path) {
    auto abs = core::abs_path(path);
    if (!abs) return core::fail("getwd: " + core::io_error_text(abs.error()));
    return std::move(*abs);
}

FolderResult<WorkingFolder> open_working_folder(std::string_view folder) {
    WorkingFolder wf;
    wf.root = TRY(absolute_path(folder));
    wf.state = TRY(load_state(wf.root));
    return wf;
}

FolderResult<WorkingFolder> find_working_folder(std::string_view start) {
    std::string dir = TRY(absolute_path(start));
    for (;;) {
        struct stat st{};
        if (::stat(join_repo_path(dir, ".zerva/state.json").c_str(), &st) == 0) return open_working_folder(dir);
        std::string parent = core::dir_path(dir);
        if (parent == dir) return std::unexpected(FolderError(NotFolder{}));
        dir = std::move(parent);
    }
}

FolderResult<> read_state(WorkingFolder& folder) {
    const std::string root = TRY(absolute_path(folder.root));
    folder.state = TRY(load_state(root));
    return {};
}

int64_t now_nanos() { return core::unix_nanos(*core::steady_clock()); }

FolderResult<> write_state(WorkingFolder& folder) {
    folder.state.written_at = now_nanos();
    std::stable_sort(folder.state.conflicts.begin(), folder.state.conflicts.end(),
                     [](const Conflict& a, const Conflict& b) { return a.path < b.path; });
    const std::string bytes = render_state(folder.state);
    TRY(core::mkdir_all(join_repo_path(folder.root, ".zerva"), 0755));
    TRY(write_file_atomically(state_path(folder.root), bytes, 0644));
    return {};
}

core::Result<> check_state_paths(const State& state) {
    for (const auto& [path, _] : state.files)
        if (auto ok = core::check_path(path); !ok) return core::fail(".zerva/state.json is damaged: " + ok.error().text());
    return {};
}

} // namespace zerva::workdir
