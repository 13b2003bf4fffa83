/*
 * Keeps a program's flags in a map by name, fills them from the argument list and renders the
 * usage text. Flags are defined first; parse then overwrites their current values, while the
 * defaults stay untouched for the help. A boolean is stored as the word true or false, so both
 * kinds share one string field.
 */
#include "relay/cmd/flags.hpp"

#include "relay/internal/base/text.hpp"

namespace relay::cmd {

void FlagSet::text(const std::string& name, std::string def, std::string help, bool show_default) {
    flags_[name] = Flag{false, def, def, std::move(help), show_default};
}

void FlagSet::boolean(const std::string& name, bool def, std::string help) {
    flags_[name] = Flag{true, def ? "true" : "false", def ? "true" : "false", std::move(help), true};
}

std::string FlagSet::help() const {
    std::string out = "Usage of " + name_ + ":\n";
    for (const auto& [name, f] : flags_) {
        out += "  -" + name;
        if (!f.boolean) out += " string";
        out += "\n    \t" + f.help;
        // An empty text default and a false boolean are left out: a text flag with default abc
        // ends in (default "abc"), one with an empty default gets no suffix.
        bool zero = f.def.empty() || (f.boolean && f.def == "false");
        if (!zero && f.show_default) out += " (default " + (f.boolean ? f.def : json_quote(f.def)) + ")";
        out += "\n";
    }
    return out;
}

namespace {

std::optional<bool> parse_bool(const std::string& v) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return std::nullopt;
}

} // namespace

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& message) {
    auto error = [&](const std::string& text) {
        message = text + "\n" + help();
        return Outcome::error;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        // A lone "-" ends the flags too, and the outcome is still ok.
        if (s.size() < 2 || s[0] != '-') break;
        std::size_t dashes = 1;
        if (s[1] == '-') {
            if (s.size() == 2) break; // "--" ends the flags
            dashes = 2;
        }
        std::string name = s.substr(dashes);
        // Catches a third dash and a missing name: "---x" leaves "-x", and "-=x" leaves "=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + s);
        std::optional<std::string> value;
        // The first "=" splits, so "-a=b=c" gives "b=c"; "-a=" gives an empty value that still
        // counts as given.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Reached only for undefined names, so a program's own help or h flag takes
            // precedence.
            if (name == "help" || name == "h") {
                message = help();
                return Outcome::help;
            }
            return error("flag provided but not defined: -" + name);
        }
        Flag& f = it->second;
        if (f.boolean) {
            // A boolean never consumes the next argument: in "-a false", a becomes true and false
            // ends the flags.
            if (!value) {
                f.value = "true";
            } else if (auto b = parse_bool(*value)) {
                f.value = *b ? "true" : "false";
            } else {
                return error("invalid boolean value " + json_quote(*value) + " for -" + name + ": parse error");
            }
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
            // Taken even when it starts with a dash; the increment keeps the loop from reading it
            // again as a flag.
            value = args[++i];
        }
        f.value = *value;
    }
    return Outcome::ok;
}

} // namespace relay::cmd
