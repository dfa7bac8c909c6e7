#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/detail.hpp"
#include "gen/options.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace velmor::gen {

// The checks made before anything else, in order: the type, the quantity,
// something to generate from. Throws errors::CLIError (invalid_argument).
void validate(const GenOptions& o);

// Whether a client request id is one a user may choose: 8 to 64 characters
// of A-Z a-z 0-9 . _ : -
bool is_client_request_id(std::string_view id);

// The limits of --type text: one image or one video read by a chosen model.
void check_text_references(const GenOptions& o);

// The request's parameter map from --param and --param-json (the JSON ones
// applied second); nothing when neither was given.
std::optional<util::Value> build_params(const std::vector<std::string>& params,
                                        const std::vector<std::string>& params_json);

// The keys of `params` that the parameter schema of `detail` does not
// declare for `type` (image, video, ...), sorted. Only the variants serving
// the type are read (every variant when none says so); none is reported when
// one of them declares no parameters at all, for its schema is then unknown.
std::vector<std::string> undeclared_params(const util::Value& params, const catalog::Detail& detail,
                                           const std::string& type);

// The typed value of a --param: boolean, integer, float, else the text as given.
util::Value scalar_param(std::string_view text);

// "cli-" and 24 hex digits from the system's random source; the time in
// base 36 when that fails.
std::string new_client_request_id(const util::WallClock& now);

}  // namespace velmor::gen
