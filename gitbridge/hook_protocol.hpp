#pragma once
// The one-request, one-reply conversation between the pre-receive hook (the program run
// again by git's receive-pack) and the hosted server, over the push session's Unix
// socket: one HookRequest line from the hook, one HookReply line back.
//
// Both lines are compact JSON ended by one newline, strings escaped minimally (the quote,
// the backslash and the characters below U+0020; everything else as its UTF-8 bytes), so
// a line never holds a raw newline before its end.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva::gitbridge {

// One ref line git wrote to the hook, its three fields copied unchecked.
struct RefUpdate {
    std::string old_id; // "old": all zeros for a new ref
    std::string new_id; // "new": all zeros for a deletion
    std::string ref;    // "ref": the full ref name
    friend bool operator==(const RefUpdate&, const RefUpdate&) = default;
};

struct HookRequest {
    // Null (absent) when git wrote no line of three fields.
    std::optional<std::vector<RefUpdate>> updates;
    // git's quarantine variables that are set and not empty, sorted by name.
    std::vector<std::pair<std::string, std::string>> env;
};

struct HookReply {
    bool ok = false;
    std::string message; // for the pusher; may be empty or hold several lines
};

// The quarantine variables the hook copies, in the order it reads them.
inline constexpr std::string_view kQuarantineVariables[] = {"GIT_QUARANTINE_PATH", "GIT_OBJECT_DIRECTORY",
                                                            "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

// The request line, newline included; `env` is written sorted by name.
std::string encode_hook_request(const HookRequest& request);
// The reply line, newline included.
std::string encode_hook_reply(const HookReply& reply);

// The request line (white space around the one JSON value allowed), or none when it is
// not a readable HookRequest: members in any order or as an array, unknown ones skipped,
// none named twice, every value of its own JSON type, `updates` null or an array.
std::optional<HookRequest> parse_hook_request(std::string_view line);
// The reply, read by the same rules.
std::optional<HookReply> parse_hook_reply(std::string_view line);

// The fields of one line of the hook's standard input: exactly three fields separated by
// runs of Unicode white space make a RefUpdate; any other count (an empty line too) none.
// The line is text already (invalid UTF-8 replaced).
std::optional<RefUpdate> parse_ref_line(std::string_view line);

} // namespace zerva::gitbridge
