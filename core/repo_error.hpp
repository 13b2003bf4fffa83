#pragma once
// RepoError: the one error of every operation that reads or changes a repo's history.
// It separates what the caller did wrong (Refused, with a kind the hosted server maps to
// an answer), a lost race on a ref (Stale), a merge that needs a person (Conflicts), and
// everything else (Internal).

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace zerva::core {

enum class ErrorKind {
    BadRequest,
    BadName,
    BadPath,
    NotFound,
    Exists,
    UnknownBlob,
    Empty,
    TooLarge,
    Stale,
    Conflicts,
};

// The kind's name ("BadRequest", ...), also its debug text.
std::string_view error_kind_name(ErrorKind kind);

// One path that a merge could not complete: the blob ids of the three sides at that
// path, each absent where that side has no file.
struct Conflict {
    std::string path;
    std::optional<std::string> base;
    std::optional<std::string> ours;
    std::optional<std::string> theirs;
    friend bool operator==(const Conflict&, const Conflict&) = default;
};

class RepoError {
public:
    struct Refused {
        ErrorKind code;
        std::string msg; // the complete message for the user
    };
    struct Stale {
        std::string ref_name;
        std::string head; // the ref's current target; empty when it has no changeset
    };
    struct Conflicts {
        std::vector<Conflict> conflicts;
    };
    struct Internal {
        Error error;
        // The object store could not be reached: the API answers 503 with a retry hint
        // instead of 500.
        bool storage_unavailable = false;
        // The typed error behind the text, when a caller must still tell it apart (the
        // git bridge's object-read errors and push refusals); empty otherwise.
        std::any carried{};
    };

    static RepoError refused(ErrorKind code, std::string msg) { return RepoError(Refused{code, std::move(msg)}); }
    static RepoError stale(std::string ref_name, std::string head) {
        return RepoError(Stale{std::move(ref_name), std::move(head)});
    }
    static RepoError conflicts(std::vector<Conflict> list) { return RepoError(Conflicts{std::move(list)}); }
    static RepoError internal(Error error) { return RepoError(Internal{std::move(error)}); }
    static RepoError internal(std::string text) { return RepoError(Internal{Error(std::move(text))}); }
    // An Internal error that keeps `error` for its text and `carried` for a type test.
    template <class E>
    static RepoError internal_carrying(Error error, E carried) {
        return RepoError(Internal{std::move(error), false, std::any(std::move(carried))});
    }
    static RepoError storage_unavailable(std::string text) {
        return RepoError(Internal{Error(std::move(text)), true});
    }

    const Refused* as_refused() const { return std::get_if<Refused>(&v_); }
    const Stale* as_stale() const { return std::get_if<Stale>(&v_); }
    const Conflicts* as_conflicts() const { return std::get_if<Conflicts>(&v_); }
    const Internal* as_internal() const { return std::get_if<Internal>(&v_); }
    // The typed error an Internal error carries, when it is an E.
    template <class E>
    const E* carried() const {
        auto internal = as_internal();
        return internal ? std::any_cast<E>(&internal->carried) : nullptr;
    }
    // The kind of a Refused error, else nullopt.
    std::optional<ErrorKind> refused_kind() const {
        if (auto r = as_refused()) return r->code;
        return std::nullopt;
    }

    // The display text: Refused shows its message; Stale "{ref} moved to {head}; pull,
    // then try again" or "{ref} has no changesets yet"; Conflicts "conflicts in a, b";
    // Internal the wrapped error's own text.
    std::string text() const;
    // The debug form: the variant's name and its fields, e.g.
    // Refused { code: BadPath, msg: "..." }.
    std::string debug() const;

    // The general error of commands and servers, from the display text alone.
    Error to_general() const { return Error(text()); }

private:
    template <class V>
    explicit RepoError(V v) : v_(std::move(v)) {}
    std::variant<Refused, Stale, Conflicts, Internal> v_;
};

template <class T = void>
using RepoResult = core::Expected<T, RepoError>;

inline std::unexpected<RepoError> refuse(ErrorKind code, std::string msg) {
    return std::unexpected(RepoError::refused(code, std::move(msg)));
}

inline Error repo_error_to_general(RepoError e) { return e.to_general(); }

// "the pull left conflicts to resolve"
Error pull_conflicts_error();

} // namespace zerva::core
