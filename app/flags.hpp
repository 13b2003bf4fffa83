#pragma once
// The command-line flag parser every command uses.
//
// One fixed convention: a flag is written with one or two dashes, its value follows "="
// or comes as the next argument, a boolean flag takes no separate argument, "--" ends the
// flags and so does the first argument that is not a flag; -h or -help asks for the
// usage listing. The messages and the listing are what users see, so their texts are
// fixed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerva::app {

// The value of a flag: one of six kinds.
class FlagValue {
public:
    enum class Kind { String, Bool, Int, Float, Duration, Func };

    // A Func flag's check: an error message for a text it refuses, nothing when it is fine.
    using Check = std::function<std::optional<std::string>(std::string_view)>;

    static FlagValue string(std::string v) { return FlagValue(Storage(std::in_place_index<0>, std::move(v))); }
    static FlagValue boolean(bool v) { return FlagValue(Storage(std::in_place_index<1>, v)); }
    static FlagValue integer(int64_t v) { return FlagValue(Storage(std::in_place_index<2>, v)); }
    static FlagValue floating(double v) { return FlagValue(Storage(std::in_place_index<3>, v)); }
    static FlagValue duration(std::chrono::nanoseconds v) { return FlagValue(Storage(std::in_place_index<4>, v)); }
    static FlagValue func(Check check) { return FlagValue(Storage(std::in_place_index<5>, FuncState{{}, std::move(check)})); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    // The name the usage listing shows for the value: "string", "int", "float",
    // "duration", "value", and "" for a boolean.
    std::string_view type_name() const;

    // Parses `text` by the kind and stores it; on failure the value is unchanged and the
    // error is "parse error", "value out of range" or a Func check's message.
    std::expected<void, std::string> set(std::string_view text);

    // The value written as text, as the usage listing shows a default.
    std::string text() const;
    // The text a zeroed value of this kind has (a default equal to it is not shown).
    std::string_view zero_text() const;

    // Readers; each gives the zero value for another kind.
    std::string_view as_string() const;
    bool as_bool() const;
    int64_t as_int() const;
    double as_float() const;
    std::chrono::nanoseconds as_duration() const;
    // The texts a Func flag collected, in order.
    const std::vector<std::string>& as_list() const;

private:
    struct FuncState {
        std::vector<std::string> values;
        Check check;
    };
    using Storage = std::variant<std::string, bool, int64_t, double, std::chrono::nanoseconds, FuncState>;
    explicit FlagValue(Storage v) : v_(std::move(v)) {}
    Storage v_;
};

// The text of a value as it stands in the usage listing (a flag's default).
std::string default_text(const FlagValue& value);

struct Flag {
    std::string usage;
    std::string default_text; // fixed when the flag is declared
    FlagValue value;
};

// The outcome of a failed parse.
struct FlagError {
    enum class Kind { Invalid, Help };
    Kind kind = Kind::Invalid;
    std::string message; // for Invalid

    // The message, or "flag: help requested".
    std::string text() const;
    friend bool operator==(const FlagError&, const FlagError&) = default;
};

// Whether the underscores in a number's text stand only between digits, or between a
// base prefix and a digit.
bool underscores_ok(std::string_view text);

// The flags of one command invocation.
struct FlagSet {
    FlagSet(std::string set_name, bool exits_on_error)
        : name(std::move(set_name)), exit_on_error(exits_on_error) {}

    std::string name;
    std::vector<std::string> args;            // after a parse: the positional arguments
    std::map<std::string, Flag, std::less<>> flags; // by name, byte order
    std::set<std::string, std::less<>> set_flags;   // the names a parse set from the arguments
    std::function<void(const FlagSet&)> usage_callback; // replaces the default usage output
    bool exit_on_error = false; // a parse error ends the process with 2, a help request with 0
    bool silent = false;        // no messages and no default usage output

    // Declares (or replaces) a flag; the listing's default is the value's text now.
    void define(std::string flag_name, std::string usage, FlagValue value);

    // Parses the arguments that follow the command word. With exit_on_error an error
    // does not return: the process ends (0 for Help, 2 for Invalid).
    std::expected<void, FlagError> parse(const std::vector<std::string>& arguments);

    // The usage output: the callback when present, else (unless silent) "Usage of
    // {name}:" and the listing on standard error.
    void usage() const;
    // Prints the message (unless silent) and the usage; gives Invalid with the message.
    FlagError fail(std::string message) const;
    // The listing of all flags, one entry per flag in name order.
    std::string format_defaults() const;

    // Reading after a parse. A flag that is missing or of another kind reads as zero.
    const Flag* find(std::string_view flag_name) const;
    std::string_view get_string(std::string_view flag_name) const;
    bool get_bool(std::string_view flag_name) const;
    int64_t get_int(std::string_view flag_name) const;
    double get_float(std::string_view flag_name) const;
    std::chrono::nanoseconds get_duration(std::string_view flag_name) const;
    const std::vector<std::string>& get_list(std::string_view flag_name) const;
    // Whether the arguments of a parse set the flag.
    bool was_set(std::string_view flag_name) const { return set_flags.contains(flag_name); }

private:
    std::expected<void, FlagError> parse_args();
    std::expected<void, FlagError> finish(FlagError error) const;
};

// Writes bytes to standard error whole, ignoring failures (also a closed descriptor).
void write_stderr(std::string_view text);
// The same for standard output.
void write_stdout(std::string_view text);

} // namespace zerva::app
