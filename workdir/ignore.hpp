#pragma once
// Ignore rules: `.zervaignore` files (a gitignore-like pattern per line, each file for
// its own folder and below) and two built-in sets, each pattern compiled to one anchored
// regular expression.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zerva::workdir {

// Deletes a compiled expression where the engine's header is included (ignore.cpp), so
// that the files using the rules need not include it.
struct RegexDelete {
    void operator()(re2::RE2* regex) const;
};

struct IgnoreRule {
    std::unique_ptr<re2::RE2, RegexDelete> regex; // matched against the path below the file's folder
    bool negated = false;            // "!": a match keeps the path
    bool dir_only = false;           // a trailing "/": folders only
    // What every match must hold, tested before the regular expression runs: the path
    // ends with `tail`, and `head` starts the path (anchored) or starts the path or
    // follows a "/" in it (unanchored). Empty when the pattern starts or ends otherwise.
    std::string head, tail;
    bool anchored = false;
};

enum class IgnoreVerdict : uint8_t { Keep = 0, Ignore = 1, NoOpinion = 2 };

// The rules of one ignore file or built-in set; immutable once built.
class IgnoreFile {
public:
    IgnoreFile(std::string prefix, std::vector<IgnoreRule> rules)
        : prefix_(std::move(prefix)), rules_(std::move(rules)) {}

    const std::string& prefix() const { return prefix_; }
    const std::vector<IgnoreRule>& rules() const { return rules_; }

    // The last matching rule decides; paths outside the folder (and the folder itself)
    // get NoOpinion.
    IgnoreVerdict verdict(std::string_view path, bool is_folder) const;

private:
    std::string prefix_;
    std::vector<IgnoreRule> rules_;
};

using IgnoreStack = std::vector<std::shared_ptr<const IgnoreFile>>;

// Compiles an ignore file's text (already valid UTF-8) for the folder `prefix` ("" for the
// root). Lines that yield no rule, or a regular expression the engine refuses, are dropped.
std::shared_ptr<const IgnoreFile> compile_ignore_file(std::string prefix, std::string_view text);

// The regular expression of one pattern line, and its flags; nullopt when the line yields
// no rule.
struct TranslatedRule {
    std::string regex;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;
    std::string head, tail; // the literal characters that start and end the pattern
};
std::optional<TranslatedRule> translate_ignore_line(std::string_view line);

// .zerva/ and .git/ at any depth; no ignore file brings them back.
const IgnoreFile& always_ignored_rules();
// Common build and tool outputs, asked after every ignore file.
const IgnoreFile& default_ignored_rules();

// The always-ignored set, then the stack from innermost to outermost (the first opinion
// wins), then the default set.
bool is_ignored(const IgnoreStack& stack, std::string_view path, bool is_folder);

// Appends one character so that it matches itself.
void escape_regex_char(std::string& out, char32_t c);

} // namespace zerva::workdir
