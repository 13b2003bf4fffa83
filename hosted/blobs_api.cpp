// Which of the blobs a client is about to commit it must upload: those this repo's own
// `objects` rows do not list as blobs. The object store is never asked, so a blob that
// only another repo of the workspace holds is reported missing and travels again.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "hosted/answers.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "store/apply.hpp"

namespace zerva::hosted {

namespace {
constexpr std::size_t kMaxBlobsPerQuery = 5000;
}

core::Task<ApiResult> api_find_missing_blobs(RequestContext& ctx, const store::Repo& repo, MissingBlobsRequest body) {
    std::vector<std::string> blobs = body.blobs ? std::move(*body.blobs) : std::vector<std::string>{};
    // Counted before any id is looked at, duplicates included.
    if (blobs.size() > kMaxBlobsPerQuery)
        co_return json_error_body(413, "too_large",
                                  "ask about at most " + std::to_string(kMaxBlobsPerQuery) + " blobs at a time");
    for (const auto& id : blobs)
        if (!core::is_sha256_hex(id)) co_return core::refuse(core::ErrorKind::BadRequest, id + " is not a sha256");

    CO_TRY(auto known, co_await store::known_blob_sizes(*ctx.state().store, repo, blobs));

    // The answer's order is the request's; each missing id once, where it first appears.
    std::unordered_set<std::string_view> listed;
    std::string missing = "[";
    for (const auto& id : blobs) {
        if (known.contains(id) || !listed.insert(id).second) continue;
        if (missing.size() > 1) missing += ',';
        core::append_json_string(missing, id);
    }
    missing += ']';

    AnswerMap map;
    map.insert_raw("missing", std::move(missing));
    co_return json_response(200, map);
}

} // namespace zerva::hosted
