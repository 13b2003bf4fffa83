#pragma once
// Command-line flags: "-name" or "--name", a text flag's value joined by "=" or as the
// next argument, a boolean alone or joined; flags end at the first other argument or
// after "--".

#include <map>
#include <string>
#include <vector>

namespace relay::cmd {

class FlagSet {
public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    // Defines a flag; `show_default` false keeps its default out of the help (a default
    // taken from the environment may be a secret).
    void text(const std::string& name, std::string def, std::string help, bool show_default = true);
    void boolean(const std::string& name, bool def, std::string help);

    enum class Outcome { ok, help, error };
    // Parses `args`; for help and errors, `message` holds what goes to standard error.
    Outcome parse(const std::vector<std::string>& args, std::string& message);
    std::string help() const;

    const std::string& get(const std::string& name) const { return flags_.at(name).value; }
    bool on(const std::string& name) const { return flags_.at(name).value == "true"; }

private:
    struct Flag {
        bool boolean = false;
        std::string value;
        std::string def;
        std::string help;
        bool show_default = true;
    };
    std::string name_;
    std::map<std::string, Flag> flags_; // sorted: the help lists them by name
};

} // namespace relay::cmd
