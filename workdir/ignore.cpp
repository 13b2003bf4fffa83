/*
 * Turns ignore patterns into RE2 expressions and decides whether a path is ignored. Each line goes
 * through translate_ignore_line, compile_ignore_file collects the usable rules, and
 * IgnoreFile::verdict runs them on a path; is_ignored layers the built-in sets around the caller's
 * stack. An answer concerns only the path asked: "dist/" matches the folder dist but not
 * dist/a.js, so a caller must ask about each folder on the way down and skip what lies below an
 * ignored one.
 */
#include "workdir/ignore.hpp"

#include <re2/re2.h>

#include "core/utf8.hpp"

namespace zerva::workdir {

namespace {

// The characters of a pattern, decoded once (the text is valid UTF-8).
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const core::Utf8Char ch = core::decode_utf8(text, i);
        // An undecodable byte becomes U+FFFD and advances by one, so the loop still ends.
        out.push_back(ch.len ? ch.value : U'\uFFFD');
        i += ch.len ? ch.len : 1;
    }
    return out;
}

// A bracket class from just after "[" to just before its "]"; nullopt for a class the
// engine cannot take (an empty one, or one made empty by its negation).
std::optional<std::string> translate_class(std::u32string_view inside) {
    std::string out = "[";
    if (!inside.empty() && inside.front() == U'!') {
        out += '^';
        inside.remove_prefix(1);
    }
    // RE2 reads a "]" right after "[" or "[^" as a member, and would then take a later
    // "]" as the end: such a class is refused here instead.
    if (inside.empty()) return std::nullopt;
    for (char32_t c : inside) {
        if (c == U'\\') out += "\\\\";
        else if (c == U'&' || c == U'[' || c == U'~') (out += '\\') += static_cast<char>(c);
        else core::append_utf8(out, c);
    }
    out += ']';
    return out;
}

const re2::RE2::Options& regex_options() {
    static const re2::RE2::Options options = [] {
        re2::RE2::Options o;
        o.set_log_errors(false); // a refused line is dropped silently
        return o;
    }();
    return options;
}

} // namespace

void RegexDelete::operator()(re2::RE2* regex) const { delete regex; }

void escape_regex_char(std::string& out, char32_t c) {
    // Limited to ASCII characters with a meaning in expressions; letters must stay out, since a
    // backslash before one can form a class such as \d.
    static constexpr std::u32string_view kMeta = U"\\.+*?()|[]{}^$#&-~";
    if (c < 0x80 && kMeta.find(c) != std::u32string_view::npos) out += '\\';
    core::append_utf8(out, c);
}

std::optional<TranslatedRule> translate_ignore_line(std::string_view raw) {
    std::string_view line = raw;
    if (line.empty()) return std::nullopt;
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    // Trailing blanks go unless escaped by a backslash.
    while (!line.empty() && line.back() == ' ') {
        if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
        line.remove_suffix(1);
    }
    if (line.empty()) return std::nullopt;

    TranslatedRule rule;
    if (line.front() == '!') {
        rule.negated = true;
        line.remove_prefix(1);
        if (line.empty()) return std::nullopt;
    } else if (line.size() >= 2 && (line.starts_with("\\!") || line.starts_with("\\#"))) {
        // Only the backslash goes. The checks for "#" and "!" are already behind, so the character
        // left in front is an ordinary literal.
        line.remove_prefix(1);
    }
    if (line.back() == '/') {
        rule.dir_only = true;
        while (!line.empty() && line.back() == '/') line.remove_suffix(1);
        if (line.empty()) return std::nullopt;
    }
    // Tested after the trailing slashes are gone and before the leading one is: "docs/" matches at
    // any depth, while "/docs" and "a/b" are tied to the ignore file's folder.
    const bool anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);

    const std::u32string p = decode(line);
    std::string body;
    // The literal characters before the first wildcard or class, and since the last one.
    bool all_literal = true;
    auto literal = [&](char32_t ch) {
        escape_regex_char(body, ch);
        if (all_literal) core::append_utf8(rule.head, ch);
        core::append_utf8(rule.tail, ch);
    };
    auto wildcard = [&](std::string_view regex) {
        body += regex;
        all_literal = false;
        rule.tail.clear();
    };
    for (size_t i = 0; i < p.size();) {
        const char32_t c = p[i];
        if (c == U'\\') {
            if (i + 1 < p.size()) {
                // A backslash strips the next character of its meaning: "a\*b" matches only the
                // name a*b.
                literal(p[i + 1]);
                i += 2;
            } else {
                literal(c);
                i += 1;
            }
        } else if (c == U'*' && i + 1 < p.size() && p[i + 1] == U'*') {
            const bool at_segment_start = i == 0 || p[i - 1] == U'/';
            if (at_segment_start && i + 2 < p.size() && p[i + 2] == U'/') {
                wildcard("(?:.*/)?");
                i += 3;
            } else if (at_segment_start && i + 2 == p.size()) {
                wildcard(".*");
                i += 2;
            } else {
                // Elsewhere, as in "a**b", two stars act like one and stay within a path segment.
                wildcard("[^/]*");
                i += 2;
            }
        } else if (c == U'*') {
            wildcard("[^/]*");
            i += 1;
        } else if (c == U'?') {
            wildcard("[^/]");
            i += 1;
        } else if (c == U'[') {
            const size_t close = p.find(U']', i + 1);
            if (close == std::u32string::npos) {
                // With no "]" to close it, the bracket stands for itself.
                literal(c);
                i += 1;
                continue;
            }
            auto cls = translate_class(std::u32string_view(p).substr(i + 1, close - i - 1));
            // A class that can't be translated drops the whole line, not just the class.
            if (!cls) return std::nullopt;
            wildcard(*cls);
            i = close + 1;
        } else {
            literal(c);
            i += 1;
        }
    }
    rule.anchored = anchored;
    // The optional folder part lets an unanchored "*.pyc" match both a.pyc and x/y/a.pyc.
    rule.regex = (anchored ? "^" : "^(?:.*/)?") + body + "$";
    return rule;
}

std::shared_ptr<const IgnoreFile> compile_ignore_file(std::string prefix, std::string_view text) {
    std::vector<IgnoreRule> rules;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto t = translate_ignore_line(line);
        if (!t) continue;
        std::unique_ptr<re2::RE2, RegexDelete> re(new re2::RE2(t->regex, regex_options()));
        // The translation doesn't check ranges, so a line such as "[z-a]" is caught here, and the
        // remaining lines still count.
        if (!re->ok()) continue;
        rules.push_back(IgnoreRule{std::move(re), t->negated, t->dir_only, std::move(t->head), std::move(t->tail),
                                   t->anchored});
    }
    return std::make_shared<const IgnoreFile>(std::move(prefix), std::move(rules));
}

namespace {

// Whether the rule's literal start and end allow a match at all; most paths fail here,
// which spares them the regular expression.
bool may_match(const IgnoreRule& rule, std::string_view path) {
    // An empty tail passes every path, which is right for patterns ending in a wildcard.
    if (!path.ends_with(rule.tail)) return false;
    if (rule.head.empty() || path.starts_with(rule.head)) return true;
    if (rule.anchored) return false;
    // Position 0 was tested above, and starting at 1 keeps at - 1 valid. For head "doc" in
    // "mydoc/doc1", the hit at 2 follows "y" and is passed over; the one at 6 follows the slash
    // and counts.
    for (size_t at = path.find(rule.head, 1); at != std::string_view::npos; at = path.find(rule.head, at + 1))
        if (path[at - 1] == '/') return true;
    return false;
}

} // namespace

IgnoreVerdict IgnoreFile::verdict(std::string_view path, bool is_folder) const {
    if (!prefix_.empty()) {
        // The slash test keeps the rules of "docs" away from "docs2/a"; past it, the path is made
        // relative, as the patterns expect.
        if (path.size() <= prefix_.size() || !path.starts_with(prefix_) || path[prefix_.size()] != '/')
            return IgnoreVerdict::NoOpinion;
        path.remove_prefix(prefix_.size() + 1);
    }
    // Backwards, so that the first match found is the last one in the file: "*.log" followed by
    // "!keep.log" keeps keep.log.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->dir_only && !is_folder) continue;
        if (!may_match(*it, path)) continue;
        if (re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *it->regex))
            return it->negated ? IgnoreVerdict::Keep : IgnoreVerdict::Ignore;
    }
    return IgnoreVerdict::NoOpinion;
}

const IgnoreFile& always_ignored_rules() {
    // Built once, on first use, and shared by all later calls.
    static const std::shared_ptr<const IgnoreFile> rules = compile_ignore_file("", ".zerva/\n.git/");
    return *rules;
}

const IgnoreFile& default_ignored_rules() {
    static const std::shared_ptr<const IgnoreFile> rules = compile_ignore_file(
        "", "node_modules/\n.DS_Store\n__pycache__/\n*.pyc\n.next/\ndist/\nbuild/\n.env*");
    return *rules;
}

bool is_ignored(const IgnoreStack& stack, std::string_view path, bool is_folder) {
    // Asked first, so a "!.git/" in an ignore file has no effect.
    if (always_ignored_rules().verdict(path, is_folder) == IgnoreVerdict::Ignore) return true;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        switch ((*it)->verdict(path, is_folder)) {
        case IgnoreVerdict::Ignore: return true;
        // Keep also skips the outer files and the default set, which is how "!dist/" brings back a
        // folder ignored by default.
        case IgnoreVerdict::Keep: return false;
        // Leaves the switch only; the loop goes on to the next outer file.
        case IgnoreVerdict::NoOpinion: break;
        }
    }
    return default_ignored_rules().verdict(path, is_folder) == IgnoreVerdict::Ignore;
}

} // namespace zerva::workdir
