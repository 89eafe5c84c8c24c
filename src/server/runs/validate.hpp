// Parameter validation: checks the parameters of a new run against its flow's parameter schema,
// a small subset of JSON Schema (top-level "properties" and "required"; per parameter "anyOf",
// "enum" and "type"). The first violation is reported as one message.
//
// An answer to a question is checked against the whole JSON schema its question gave
// (`check_answer`, through core/json/schema).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/schema.hpp"
#include "core/json/value.hpp"

namespace tolvane_server {

std::optional<std::string> validate_parameters(const tolvane_core::json::Value& schema,
                                               const tolvane_core::json::Value& params);
std::optional<std::string> check(std::string_view name, const tolvane_core::json::Value& value,
                                 const tolvane_core::json::Value& schema);

// An answer (resume input) against the JSON schema (draft 2020-12) of the question it answers.
// Unlike a parameter, an answer is JSON as sent: the text "no" is no boolean, the text "3" no
// number. Nothing when it fits, else one message naming the path from "input" ("input.tags[1]")
// and the rule; a schema that is no valid schema refuses every answer, saying why.
std::optional<std::string> check_answer(const tolvane_core::json::Value& schema,
                                        const tolvane_core::json::Value& answer);

// The text that refuses a question's schema that is no schema.
std::string answer_schema_refusal(const tolvane_core::json_schema::SchemaError& e);

// Text forms accepted for the types "number" and "integer".
bool is_number_text(std::string_view s);
bool is_integer_text(std::string_view s);

}  // namespace tolvane_server
