#pragma once
// The error of a rule that refuses a push: one text, the message for the pusher. It
// travels inside RepoError's Internal variant and is told apart by its type.

#include <string>

#include "core/quote.hpp"
#include "core/repo_error.hpp"

namespace zerva::gitbridge {

struct Refusal {
    std::string text;

    const std::string& display() const { return text; }
    std::string debug() const { return "Refusal(" + core::quote_text(text) + ")"; }
    core::RepoError to_repo_error() const { return core::RepoError::internal_carrying(core::Error(text), *this); }
};

} // namespace zerva::gitbridge
