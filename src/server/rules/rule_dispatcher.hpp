// The port through which rule actions of the kind "call" run host code. The rules runtime holds
// one and calls it on rule-action threads; the Python module implements it and start-up hands it
// over.
#pragma once

#include <expected>
#include <string>

#include "core/json/value.hpp"

namespace tolvane_server {

// `callable` names the host function; `event` and `run` are the event the rule fires for and its
// run (JSON null when there is none). The answer is the code's JSON result or the text of its
// failure. The base class runs nothing and answers an error.
class RuleDispatcher {
 public:
  virtual ~RuleDispatcher() = default;
  virtual std::expected<tolvane_core::json::Value, std::string> call(const std::string& callable,
                                                                     const tolvane_core::json::Value& event,
                                                                     const tolvane_core::json::Value& run) {
    (void)callable, (void)event, (void)run;
    return std::unexpected(std::string("no rule dispatcher"));
  }
};

}  // namespace tolvane_server
