#pragma once
// The records Zerva reads from pelm-web's sign-in answers, and their reader.
//
// Every field is optional (a missing key and null both mean absent). An answer is one
// JSON value: an object whose keys match the field names exactly (unknown keys are
// skipped, a field given twice is an error), or an array of all the record's fields in
// order. A value of another JSON type in a field makes the whole answer unreadable.
// Anything after the first complete value is not looked at.
//
// Error texts: "EOF" for a body of nothing but white space, "unexpected EOF" for one
// that ends inside its value, otherwise the problem followed by " at line {} column {}".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::auth {

struct PelmProfile {
    std::optional<std::string> id;
    std::optional<std::string> email;
    std::optional<std::string> full_name;
    std::optional<std::string> display_name;
};

struct PelmWorkspace {
    std::optional<std::string> id;
    std::optional<std::string> user_id;
    std::optional<std::string> role;
};

struct PelmWorkspaceList {
    std::optional<std::vector<PelmWorkspace>> workspaces;
    // The raw JSON text of `projects`, read only when `workspaces` is absent.
    std::optional<std::string> projects;
};

// The body of a 403 answer; its key may also be written `Code`.
struct PelmWhy {
    std::optional<std::string> code;
};

std::expected<PelmProfile, std::string> read_pelm_profile(std::string_view body);
std::expected<PelmWorkspaceList, std::string> read_pelm_workspace_list(std::string_view body);
std::expected<PelmWhy, std::string> read_pelm_why(std::string_view body);
// A JSON list of workspace records (null elements skipped) with nothing but white space
// around it: how `projects` is read.
std::expected<std::vector<PelmWorkspace>, std::string> read_pelm_workspace_array(std::string_view text);

} // namespace zerva::auth
