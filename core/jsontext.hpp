#pragma once
// JSON text as the system writes it, the canonical JSON whose SHA-256 names trees and
// changesets, short ids and the lossy conversion of bytes to text.
//
// The one string rule: \" \\ \b \t \n \f \r, \u00xx for the other characters below
// U+0020, \u2028 and \u2029 always, and in HTML-safe mode \u003c \u003e \u0026 for
// < > &; everything else (DEL, "/", all other non-ASCII) is copied unchanged.

#include <span>
#include <string>
#include <string_view>

#include "core/sha256.hpp"
#include "core/timetext.hpp"
#include "core/tree.hpp"

namespace zerva::core {

// Appends the JSON string content of a (valid UTF-8) text, without the quotes.
void append_json_escaped(std::string& out, std::string_view text, bool html);

// The string-content hook of a general JSON writer: appends exactly what
// append_json_escaped appends.
inline void append_json_fragment(bool html, std::string& out, std::string_view text) {
    append_json_escaped(out, text, html);
}

// Appends a whole JSON string: a double quote, the escaped content, a double quote.
void append_json_string(std::string& out, std::string_view text, bool html = false);

struct EncodedTree {
    std::string json; // the manifest bytes
    std::string id;   // sha256_hex of them
};

// The canonical tree JSON: entries sorted by path (the caller's list is not changed),
// each {"path":..,"blob":..,"size":..,"executable":..}, no white space; "[]" when empty.
EncodedTree encode_tree_json(std::span<const TreeEntry> entries);

// The canonical changeset JSON: {"at":..,"author":..,"message":..,"parents":[..],"tree":..}
// with `at` as format_utc_micros writes it. The changeset id is sha256_hex of it.
std::string encode_changeset_json(std::span<const std::string> parents, std::string_view tree_id,
                                  std::string_view author_id, std::string_view message, const DateTime& at);

// The first 12 bytes of an id (through lossy_utf8), or the whole id when it is shorter.
std::string short_id(std::string_view id);

// Bytes as text: the valid UTF-8 is copied, and every byte that does not belong to a
// complete, valid sequence becomes one U+FFFD of its own.
std::string lossy_utf8(std::string_view bytes);

} // namespace zerva::core
