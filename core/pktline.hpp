#pragma once
// Git's pkt-line framing: the writer of one data packet, the reader of a whole body of
// packets, and the summary of an upload-pack request (which command, which objects and
// refs it wants), so that a server can decide how to serve a request before anything is
// sent on. The reader's errors are texts meant for the git client: "pktline: ...".

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace zerva::core {

// One packet of a body.
struct PktFlush {};       // 0000: ends a section or the request
struct PktDelim {};       // 0001: between a command's capabilities and its arguments
struct PktResponseEnd {}; // 0002
struct PktData {
    std::string payload;
};
using PktLine = std::variant<PktData, PktFlush, PktDelim, PktResponseEnd>;

// The payload's length plus 4 as four lower-case hex digits, then the payload. Payloads
// longer than 65531 bytes cannot be framed; callers keep to git's 65520 bytes in all.
std::string encode_pkt_line(std::string_view payload);
// Appends the same to `out`.
void append_pkt_line(std::string& out, std::string_view payload);
inline constexpr std::string_view kPktFlush = "0000";
inline constexpr std::string_view kPktDelim = "0001";

// Every packet of the body in order, or the first framing error.
Result<std::vector<PktLine>> parse_pkt_lines(std::string_view body);

// What an upload-pack request asks for.
struct GitFetchRequest {
    std::string command;                // the first non-empty "command=" value (protocol 2); empty for 0 and 1
    std::vector<std::string> wants;     // ids of "want " lines (first word) and "oid " lines, in order
    std::vector<std::string> want_refs; // names of "want-ref " lines, in order
};

// Reads the body's packets (failing with parse_pkt_lines' error unchanged) and sums them
// up; lines of other kinds are ignored and invalid UTF-8 becomes U+FFFD.
Result<GitFetchRequest> parse_fetch_request(std::string_view body);

} // namespace zerva::core
