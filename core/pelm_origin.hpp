#pragma once
// Where pelm-web serves in production: named in usage texts and in the origin and
// redirect messages of the Pelm sign-in, so all of them say the same thing.

#include <string_view>

namespace zerva::core {

inline constexpr std::string_view kPelmPublicHost = "pelm.dev";
inline constexpr std::string_view kPelmProductionOrigin = "https://pelm.dev";

} // namespace zerva::core
