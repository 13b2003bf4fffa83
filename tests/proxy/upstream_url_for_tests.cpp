// The upstream address of a repository for the mirror tests, until the request entry
// that owns it is on this branch. Weak, so that the real one wins wherever both are
// linked; delete this file once the router's own definition is here.
#include "proxy/router.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

[[gnu::weak]] std::string upstream_repo_url(const ProxyState& state, const RepoPath& repo) {
    std::string base;
    if (auto it = state.upstream_urls.find(repo.host); it != state.upstream_urls.end()) base = it->second.url;
    if (base.ends_with('/')) base.pop_back();
    return base + "/" + repo.owner + "/" + repo.repo + ".git";
}

} // namespace zerva::proxy
