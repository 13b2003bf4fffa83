#pragma once
// The working folder's error types, and FolderError, the one error of its operations.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/pathops.hpp"

namespace zerva::client {
struct Failure;
}

namespace zerva::workdir {

struct NotFolder {};
struct NothingToCommit {};
// Main moved on since the folder's base.
struct StaleError {
    std::string base; // empty when the folder has no changeset yet
    std::string head;
};
// Conflicts of the last pull are still open.
struct ConflictError {
    std::vector<std::string> text;
    std::vector<std::string> binary;
};

std::string error_text(const NotFolder&);
std::string error_text(const NothingToCommit&);
std::string error_text(const StaleError& e);
std::string error_text(const ConflictError& e);

// Any failure of a working-folder operation. The folder's own error types stay
// distinguishable (the MCP tools word some of them their own way); file errors keep their
// operation and path, and a failed API call keeps the server's refusal with its status.
class FolderError {
public:
    // Held by pointer so that this header needs no HTTP client.
    using ApiFailure = std::shared_ptr<const client::Failure>;
    using Value =
        std::variant<core::Error, core::PathError, NotFolder, NothingToCommit, StaleError, ConflictError, ApiFailure>;

    FolderError(core::Error e) : v_(std::move(e)) {}
    FolderError(client::Failure f);
    FolderError(core::PathError e) : v_(std::move(e)) {}
    FolderError(NotFolder e) : v_(e) {}
    FolderError(NothingToCommit e) : v_(e) {}
    FolderError(StaleError e) : v_(std::move(e)) {}
    FolderError(ConflictError e) : v_(std::move(e)) {}

    template <class T>
    const T* as() const { return std::get_if<T>(&v_); }
    // The API call's failure, when the operation ended on one.
    const client::Failure* api_failure() const;

    // The message the command line prints.
    std::string text() const;
    // The developer's form: the type's name and its fields by name.
    std::string debug() const;
    core::Error to_general() const;

private:
    Value v_;
};

template <class T = void>
using FolderResult = core::Expected<T, FolderError>;

} // namespace zerva::workdir
