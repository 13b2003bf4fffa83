#pragma once
// The client reads its JSON with the shared strict record reader (core/json_reader.hpp);
// these names keep the client's readers short.

#include "core/json_reader.hpp"

namespace zerva::client {

using core::FieldSpec;
using core::JsonNode;
using core::located_error;
using core::parse_json;
using core::read_bool;
using core::read_int64;
using core::read_json;
using core::read_list;
using core::read_record;
using core::read_text;
using core::read_text_list;
using core::ReadError;
using core::RecordForm;
using core::type_error;
template <class T = void>
using ReadResult = core::ReadResult<T>;

} // namespace zerva::client
