/*
 * Turns repo errors into text, as one sentence for the user and as a debug form that shows the
 * variant with its fields. Both renderers test the variants in turn and leave Internal as the
 * remaining case, so a new variant needs its branch in each of them before that last step.
 */
#include "core/repo_error.hpp"

#include "core/quote.hpp"

namespace zerva::core {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::BadRequest: return "BadRequest";
    case ErrorKind::BadName: return "BadName";
    case ErrorKind::BadPath: return "BadPath";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Exists: return "Exists";
    case ErrorKind::UnknownBlob: return "UnknownBlob";
    case ErrorKind::Empty: return "Empty";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::Stale: return "Stale";
    case ErrorKind::Conflicts: return "Conflicts";
    }
    // Reached only for a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new kind lacks its case.
    return "?";
}

std::string RepoError::text() const {
    if (auto r = as_refused()) return r->msg;
    if (auto s = as_stale()) {
        if (s->head.empty()) return s->ref_name + " has no changesets yet";
        return s->ref_name + " moved to " + s->head + "; pull, then try again";
    }
    if (auto c = as_conflicts()) {
        std::string out = "conflicts in ";
        for (size_t i = 0; i < c->conflicts.size(); ++i) {
            if (i) out += ", ";
            out += c->conflicts[i].path;
        }
        return out;
    }
    // The other three variants are ruled out by now, so this pointer is not null.
    return as_internal()->error.text();
}

namespace {
// Keeps an absent side apart from an empty string: nullopt gives None, a present value is wrapped
// in Some( ).
void debug_opt(std::string& out, const std::optional<std::string>& s) {
    if (!s) {
        out += "None";
        return;
    }
    out += "Some(";
    append_debug_string(out, *s);
    out += ')';
}
} // namespace

std::string RepoError::debug() const {
    std::string out;
    if (auto r = as_refused()) {
        out = "Refused { code: ";
        out += error_kind_name(r->code);
        out += ", msg: ";
        append_debug_string(out, r->msg);
        out += " }";
    } else if (auto s = as_stale()) {
        out = "Stale { ref_name: ";
        append_debug_string(out, s->ref_name);
        out += ", head: ";
        append_debug_string(out, s->head);
        out += " }";
    } else if (auto c = as_conflicts()) {
        out = "Conflicts([";
        for (size_t i = 0; i < c->conflicts.size(); ++i) {
            const auto& k = c->conflicts[i];
            if (i) out += ", ";
            out += "Conflict { path: ";
            append_debug_string(out, k.path);
            out += ", base: ";
            debug_opt(out, k.base);
            out += ", ours: ";
            debug_opt(out, k.ours);
            out += ", theirs: ";
            debug_opt(out, k.theirs);
            out += " }";
        }
        out += "])";
    } else {
        out = "Internal(";
        // The storage_unavailable flag and the carried value are not printed, so two different
        // Internal errors can read alike.
        append_debug_string(out, as_internal()->error.text());
        out += ')';
    }
    return out;
}

Error pull_conflicts_error() { return Error("the pull left conflicts to resolve"); }

} // namespace zerva::core
