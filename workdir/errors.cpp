/*
 * Words the working folder's errors for two audiences: text() for the command line and debug() for
 * developers. Both visit the variant inside FolderError and pick a branch by the type held; the
 * folder's own types get their sentences from the error_text overloads, the others bring their own
 * text. to_general() flattens any of them to a core::Error, losing the distinction between types.
 */
#include "workdir/errors.hpp"

#include "client/errors.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"

namespace zerva::workdir {

std::string error_text(const NotFolder&) {
    return "not in a Zerva working folder (no .zerva/state.json here or above); run zerva clone <name> first";
}

std::string error_text(const NothingToCommit&) { return "nothing to commit, the folder matches its base"; }

std::string error_text(const StaleError& e) {
    // An empty base means the folder has no changeset yet, so words stand in for the short id.
    return "main has moved on since this folder's base (main is at " + core::short_id(e.head) +
           ", the folder is at " + (e.base.empty() ? std::string("no changeset") : core::short_id(e.base)) +
           "). Nothing was committed. Run zerva pull to bring in the new changes, then zerva commit again.";
}

std::string error_text(const ConflictError& e) {
    std::string out = "nothing was committed: resolve the conflicts from the last pull first.";
    // Either list may be empty: the marker advice appears only for text conflicts, and each binary
    // conflict adds its own sentence below.
    if (!e.text.empty()) {
        out += " Still marked: ";
        for (size_t i = 0; i < e.text.size(); ++i) {
            if (i) out += ", ";
            out += e.text[i];
        }
        out += ". In each, keep what should stay between " + core::quote_text("<<<<<<< yours") + " and " +
               core::quote_text(">>>>>>> theirs") +
               " (the \"=======\" line divides yours from main's) and delete the markers.";
    }
    for (const auto& p : e.binary)
        out += " " + p + " changed on both sides: yours is in " + p + " and main's is in " + p +
               ".theirs; keep one (move it over " + p + " or delete it), then commit.";
    return out;
}

namespace {

// Quotes each item, so a comma inside a path can't be taken for a separator: two paths give ["a",
// "b"], none gives [].
std::string debug_list(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += core::quote_text(list[i]);
    }
    return out + "]";
}

} // namespace

// Defined here because the header only forward-declares client::Failure. Copies of the error share
// this one immutable object.
FolderError::FolderError(client::Failure f) : v_(std::make_shared<const client::Failure>(std::move(f))) {}

const client::Failure* FolderError::api_failure() const {
    const ApiFailure* f = as<ApiFailure>();
    // The returned pointer is owned by this error and must not outlive it.
    return f ? f->get() : nullptr;
}

std::string FolderError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, core::Error> || std::is_same_v<T, core::PathError>) return e.text();
            else if constexpr (std::is_same_v<T, ApiFailure>) return e->text();
            else return error_text(e);
        },
        v_);
}

std::string FolderError::debug() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // A failed API call is printed in the same form as a plain error, so the two look
            // alike here; api_failure() tells them apart.
            if constexpr (std::is_same_v<T, core::Error>) return "Error { message: " + core::quote_text(e.text()) + " }";
            else if constexpr (std::is_same_v<T, ApiFailure>)
                return "Error { message: " + core::quote_text(e->text()) + " }";
            else if constexpr (std::is_same_v<T, core::PathError>) return e.debug();
            else if constexpr (std::is_same_v<T, NotFolder>) return "NotFolder";
            else if constexpr (std::is_same_v<T, NothingToCommit>) return "NothingToCommit";
            else if constexpr (std::is_same_v<T, StaleError>)
                return "StaleError { base: " + core::quote_text(e.base) + ", head: " + core::quote_text(e.head) + " }";
            else return "ConflictError { text: " + debug_list(e.text) + ", binary: " + debug_list(e.binary) + " }";
        },
        v_);
}

core::Error FolderError::to_general() const {
    // A plain error and an API failure's inner error are returned as they are; only the remaining
    // types are reduced to their message.
    if (auto e = as<core::Error>()) return *e;
    if (auto f = api_failure()) return f->error;
    return core::Error(text());
}

} // namespace zerva::workdir
