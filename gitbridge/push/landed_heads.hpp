#pragma once
// The head a landing leaves for the next push onto it.

#include <string>

#include "gitbridge/push.hpp"
#include "gitbridge/push/files.hpp"
#include "gitbridge/push/pipeline.hpp"
#include "gitbridge/push/walk.hpp"

namespace zerva::gitbridge::push {

// Once the store wrote a push's changesets with the ids the conversion predicted (so
// that the last is `changeset` exactly): the push's head, with the blobs of its tree
// alone, taken from `files.blobs` (which the landing is done with); not when a blob of
// the tree is missing from them (a seeding cut short), which seeding the head would have
// given.
void remember_head(LandedHeads& heads, int64_t repo, const PushedCommits& commits, PushFiles& files,
                   const ConvertedPush& converted, std::string changeset);

} // namespace zerva::gitbridge::push
