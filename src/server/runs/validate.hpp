// Parameter validation: checks the parameters of a new run against its flow's parameter schema,
// a small subset of JSON Schema (top-level "properties" and "required"; per parameter "anyOf",
// "enum" and "type"). The first violation is reported as one message.
//
// The same checks, with the schema's nesting, check an answer against the schema its question
// gave (`check_answer`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace tolvane_server {

std::optional<std::string> validate_parameters(const tolvane_core::json::Value& schema,
                                               const tolvane_core::json::Value& params);
std::optional<std::string> check(std::string_view name, const tolvane_core::json::Value& value,
                                 const tolvane_core::json::Value& schema);

// An answer (resume input) against the JSON schema of the question it answers: "anyOf", "enum",
// "type" (a name or a list of names), "minimum"/"maximum" of a number, "required" and "properties"
// of an object, and "items" of an array, at every depth. Unlike a parameter, an answer is JSON as
// sent: the text "no" is no boolean, the text "3" no number. Nothing when it fits, else one
// message naming the path from "input" ("input.tags[1]") and the rule.
std::optional<std::string> check_answer(const tolvane_core::json::Value& schema,
                                        const tolvane_core::json::Value& answer);

// Text forms accepted for the types "number" and "integer".
bool is_number_text(std::string_view s);
bool is_integer_text(std::string_view s);

}  // namespace tolvane_server
