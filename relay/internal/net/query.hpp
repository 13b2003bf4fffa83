#pragma once
// URL query strings in the form encoding: "+" for a space, %XX for the rest.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace relay::net {

// The parameters in order, names and values decoded (undecodable ones kept as written).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw);
// The first value of `name`, or empty.
std::string query_value(std::string_view raw, std::string_view name);
bool query_has(std::string_view raw, std::string_view name);
std::string query_escape(std::string_view s);
// Names in sorted order, each name's values in their order.
std::string encode_query(const std::map<std::string, std::vector<std::string>>& values);

} // namespace relay::net
