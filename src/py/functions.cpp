// The module's plain functions: identifiers and time, the state and event vocabulary,
// name checks, schedule fire times, secret decryption and the embedded console files. None
// touches the store database; only the fire-time search releases the interpreter lock.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/ui/assets.hpp"
#include "core/events.hpp"
#include "core/id.hpp"
#include "core/json/parse.hpp"
#include "core/json/schema.hpp"
#include "py/client.hpp"
#include "core/mime.hpp"
#include "core/schedule/calendar.hpp"
#include "core/schedule/schedule.hpp"
#include "core/schedule/schedule_json.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "py/module.hpp"
#include "rules/functions.hpp"
#include "server/api/router.hpp"
#include "server/config.hpp"
#include "server/custom.hpp"
#include "server/engines/fingerprint.hpp"
#include "py/records.hpp"
#include "store/secrets.hpp"
#include "py/py.hpp"

namespace tolvane_py {
namespace {

// Accepts no arguments: the name list is empty and the required count is 0. `release()` gives the
// new reference to the caller; without it the `Ref` would drop the object on return.
PyObject* now_micros(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("now_micros", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    return to_py_int(tolvane_core::now_micros()).release();
  });
}

PyObject* new_id(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("new_id", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    return to_py_str(tolvane_core::new_id().to_string()).release();
  });
}

PyObject* state_types(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("state_types", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    // Holds views, not copies, so the text behind `as_str` must stay alive until the Python list
    // is built.
    std::vector<std::string_view> names;
    for (tolvane_core::StateType t : tolvane_core::ALL_STATE_TYPES)
      names.push_back(tolvane_core::as_str(t));
    return to_py_str_list(names).release();
  });
}

// Gives a list of `(state name, state type)` pairs in the order of `ALL_STATE_NAMES`, the type
// being the one `canonical_type` assigns to that name.
PyObject* state_names(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("state_names", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    const auto& all = tolvane_core::ALL_STATE_NAMES;
    // The list is made at full length with empty slots, so every index must be filled before
    // Python code sees it. An early return drops a half-filled list, which CPython handles.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < all.size(); ++i) {
      Ref pair = make_tuple({to_py_str(tolvane_core::as_str(all[i])),
                             to_py_str(tolvane_core::as_str(tolvane_core::canonical_type(all[i])))});
      // `PyList_SetItem` takes over the reference even when it fails, so the pair is released into
      // the call and needs no cleanup afterwards.
      if (!pair || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()) < 0)
        return nullptr;
    }
    return list.release();
  });
}

// Builds one four-item tuple for each catalogue entry. The order of the items is part of the
// contract stated in the docstring of `fn_event_names`; change both together.
PyObject* event_names(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("event_names", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    const auto& all = tolvane_core::ALL_EVENT_NAMES;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < all.size(); ++i) {
      tolvane_core::EventName e = all[i];
      // A view of the core's own field names; they are gathered in a vector below because
      // `to_py_str_list` is given one everywhere in this file.
      std::span<const std::string_view> fields = tolvane_core::payload_fields(e);
      Ref entry = make_tuple({to_py_str(tolvane_core::as_str(e)), to_py_str(tolvane_core::resource(e)),
                              to_py_str(tolvane_core::when(e)),
                              to_py_str_list(std::vector<std::string_view>(fields.begin(), fields.end()))});
      if (!entry || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry.release()) < 0)
        return nullptr;
    }
    return list.release();
  });
}

PyObject* reserved_prefixes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("reserved_prefixes", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    const auto& all = tolvane_core::RESERVED_PREFIXES;
    return to_py_str_list(std::vector<std::string_view>(all.begin(), all.end())).release();
  });
}

// Runs one of the core's name checks on the argument `name`.
template <class Check>
PyObject* name_check(const char* function, PyObject* args, PyObject* kwargs, Check check) {
  // `check` may return any result type that tests false on failure and whose error has
  // `display()`. Success gives None, not True, so callers rely on the exception and not on the
  // return value.
  return guarded([&]() -> PyObject* {
    Params p(function, args, kwargs, {"name"}, 1);
    std::string name;
    // `ok()` is tested first, so an argument is read only after the call as a whole was accepted.
    // The other functions here keep the same order.
    if (!p.ok() || !p.str(0, name)) return nullptr;
    auto result = check(name);
    if (!result) return raise(PyExc_ValueError, result.error().display());
    return py_none().release();
  });
}

PyObject* check_event_name(PyObject*, PyObject* args, PyObject* kwargs) {
  // The qualified call is required: inside this namespace the bare name is the Python wrapper
  // itself.
  return name_check("check_event_name", args, kwargs,
                    [](std::string_view n) { return tolvane_core::check_event_name(n); });
}

PyObject* check_state_name(PyObject*, PyObject* args, PyObject* kwargs) {
  return name_check("check_state_name", args, kwargs,
                    [](std::string_view n) { return tolvane_core::check_state_name(n); });
}

// Takes a state type, not a state name. Text that does not parse goes to `unknown_state_type` and
// is not answered with False, so a misspelt type is not mistaken for a running one.
PyObject* is_terminal(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("is_terminal", args, kwargs, {"state_type"}, 1);
    std::string text;
    if (!p.ok() || !p.str(0, text)) return nullptr;
    std::optional<tolvane_core::StateType> t = tolvane_core::parse_state_type(text);
    if (!t) return unknown_state_type(text);
    return to_py_bool(tolvane_core::is_terminal(*t)).release();
  });
}

// decrypt_secret(home, text): the home directory is used as given (no "~" expansion, no
// environment); the key file is only read, never created.
PyObject* decrypt_secret(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("decrypt_secret", args, kwargs, {"home", "text"}, 2);
    std::string home, text;
    if (!p.ok() || !p.str(0, home) || !p.str(1, text)) return nullptr;
    // Every failure becomes a RuntimeError with the store's message, whether the key or the text
    // was the cause.
    auto plain = tolvane_store::secrets::decrypt(std::filesystem::path(home), text);
    if (!plain) return raise(PyExc_RuntimeError, plain.error().message());
    return to_py_str(*plain).release();
  });
}

// The most fires one call returns: the loop runs with the interpreter lock held, so a
// never-ending schedule with a huge `count` must not grow memory without bound.
constexpr std::uint64_t kMaxFires = 1'000'000;

// Shared by the two rule functions, so both report alike: the ValueError kind stays a ValueError,
// any other kind becomes a RuntimeError.
PyObject* raise_function_error(const tolvane_rules::FunctionError& e) {
  return raise(e.kind == tolvane_rules::FunctionError::Kind::ValueError ? PyExc_ValueError
                                                                         : PyExc_RuntimeError,
               e.message);
}

// render_rule_action(action, context)
PyObject* render_rule_action(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("render_rule_action", args, kwargs, {"action", "context"}, 2);
    std::string action, context;
    if (!p.ok() || !p.str(0, action) || !p.str(1, context)) return nullptr;
    // Action and context go in as text and the result comes back as text; no Python objects are
    // built from the JSON here.
    auto rendered = tolvane_rules::render_rule_action(action, context);
    if (!rendered) return raise_function_error(rendered.error());
    return to_py_str(*rendered).release();
  });
}

// rule_matches(when, event, run)
PyObject* rule_matches(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("rule_matches", args, kwargs, {"when", "event", "run"}, 3);
    std::string when, event, run;
    if (!p.ok() || !p.str(0, when) || !p.str(1, event) || !p.str(2, run)) return nullptr;
    auto matched = tolvane_rules::rule_matches(when, event, run);
    if (!matched) return raise_function_error(matched.error());
    return to_py_bool(*matched).release();
  });
}

// module_fingerprint(source_dir, module): computed afresh on every call.
PyObject* module_fingerprint(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("module_fingerprint", args, kwargs, {"source_dir", "module"}, 2);
    std::string dir, module;
    if (!p.ok() || !p.str(0, dir) || !p.str(1, module)) return nullptr;
    // No fingerprint is an ordinary answer, given as None. Callers must test for it before
    // comparing two results, since two missing modules would otherwise look equal.
    auto fp = tolvane_server::fingerprint::compute(std::filesystem::path(dir), module);
    if (!fp) return py_none().release();
    return to_py_str(*fp).release();
  });
}

// The web console's embedded files by relative path, from the table the server serves.
std::optional<std::string_view> console_file(std::string_view rel) {
  // Null means no such file. The returned view points into the asset's own bytes, so nothing is
  // copied until `ui_asset` makes the Python bytes object.
  const tolvane_server::ui::Asset* asset = tolvane_server::ui::Assets::get(rel);
  if (!asset) return std::nullopt;
  return asset->bytes;
}

// ui_asset(path) -> (bytes, mime type) or None.
PyObject* ui_asset(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("ui_asset", args, kwargs, {"path"}, 1);
    std::string path;
    if (!p.ok() || !p.str(0, path)) return nullptr;
    // A view into `path`, which must stay alive until the return. Removing all leading slashes
    // lets a URL path match the table's relative keys: "//css/a.css" is looked up as "css/a.css".
    std::string_view rel = path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::optional<std::string_view> body = console_file(rel);
    if (!body) return py_none().release();
    // The type is chosen from the stripped path, not from the content.
    return make_tuple({to_py_bytes(*body), to_py_str(tolvane_core::mime_type_for(rel))}).release();
  });
}

// parse_json(text)
PyObject* parse_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The name given here is the one Python sees, with the underscore, and not the C++ function's
    // name.
    Params p("_parse_json", args, kwargs, {"text"}, 1);
    std::string text;
    if (!p.ok() || !p.str(0, text)) return nullptr;
    auto value = tolvane_core::json::parse(text);
    if (!value) return raise(PyExc_ValueError, value.error().to_string());
    // Conversion can still fail after a good parse; `py_of_json` then gives null with its own
    // error set, and releasing that null passes the error on.
    return py_of_json(*value).release();
  });
}

// check_routes(specs_json)
PyObject* check_routes(PyObject*, PyObject* args, PyObject* kwargs) {
  // Reading the specs and checking them are separate steps, but both fail with ValueError, so only
  // the message tells malformed specs from a conflict.
  return guarded([&]() -> PyObject* {
    Params p("check_routes", args, kwargs, {"specs_json"}, 1);
    std::string text;
    if (!p.ok() || !p.str(0, text)) return nullptr;
    auto specs = tolvane_server::read_route_specs(text);
    if (!specs) return raise(PyExc_ValueError, specs.error());
    // The result is an optional message: empty means no conflict. The built-in paths come from the
    // API router itself, so a route added there is covered without a change here.
    if (auto conflict = tolvane_server::custom::check_conflicts(*specs, tolvane_server::api::builtin_paths())) return raise(PyExc_ValueError, *conflict);
    return py_none().release();
  });
}

// check_answer_schema(schema_json)
PyObject* check_answer_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("check_answer_schema", args, kwargs, {"schema_json"}, 1);
    std::string text;
    if (!p.ok() || !p.str(0, text)) return nullptr;
    // The text must first be JSON and then compile as a schema. The compiled schema is thrown
    // away; only whether it compiles matters.
    auto schema = tolvane_core::json::parse(text);
    if (!schema) return raise(PyExc_ValueError, schema.error().to_string());
    auto compiled = tolvane_core::json_schema::Schema::compile(*schema);
    if (!compiled) return raise(PyExc_ValueError, compiled.error().to_string());
    return py_none().release();
  });
}

// schedule_fires(spec_json, after_micros, count)
PyObject* schedule_fires(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    namespace sc = tolvane_core::schedule;
    Params p("schedule_fires", args, kwargs, {"spec_json", "after_micros", "count"}, 3);
    std::string spec;
    std::int64_t after = 0;
    std::uint64_t count = 0;
    // `after` is signed because times before 1970 are allowed; `count` is unsigned, so it cannot
    // hold a negative number.
    if (!p.ok() || !p.str(0, spec) || !p.i64(1, after) || !p.u64(2, count)) return nullptr;

    auto schedule = sc::read_schedule_text(spec);
    if (!schedule) return raise(PyExc_ValueError, schedule.error().to_string());
    // Reading only shows that the text has the form of a schedule; `validate()` judges its values,
    // and must pass before `compile()` is reached.
    if (auto valid = schedule->validate(); !valid) return raise(PyExc_ValueError, valid.error().message());

    // Floor division into seconds and microseconds (negative values count back from 1970),
    // written so that no value of `after` overflows.
    std::int64_t secs = after / 1'000'000;
    // C++ division rounds towards zero, so for a negative time the remainder is negative or zero
    // and the step below must correct it.
    std::int64_t micros = after % 1'000'000;
    // For -1,500,000 the division gives -1 s and -500,000 µs, corrected to -2 s and 500,000 µs.
    // For -2,000,000 the remainder is 0 and nothing changes. Subtracting 1 is harmless even at the
    // lowest 64-bit value, since `secs` is already a million times smaller.
    if (micros < 0) {
      secs -= 1;
      micros += 1'000'000;
    }
    // A 64-bit count of microseconds reaches about 292,000 years either side of 1970, so a time
    // can fit the integer and still be outside the calendar. This must come before `current` is
    // built from it.
    if (!sc::in_calendar(secs))
      return raise(PyExc_ValueError, "reference time " + std::to_string(after) + " is out of range");
    // The second field is in nanoseconds. With `micros` at most 999,999 the product is at most
    // 999,999,000, which fits in 32 bits.
    sc::UtcDateTime current{secs, static_cast<std::uint32_t>(micros * 1000)};

    auto compiled = schedule->compile();
    if (!compiled) return raise(PyExc_ValueError, compiled.error().message());

    // The search runs without the interpreter lock (it is bounded by kMaxFires, so it always
    // ends); the list is built once the lock is back.
    const std::uint64_t wanted = std::min(count, kMaxFires);
    // Results and failure are kept as plain C++ values, declared outside the block so they survive
    // until the lock is held again.
    std::vector<std::int64_t> fires;
    std::optional<std::string> failure;
    {
      // The lock is taken back when this object goes out of scope, also when an exception leaves
      // the block. Until then nothing may touch a Python object or set a Python error, which is
      // why a failure is only noted.
      GilRelease unlocked;
      for (std::uint64_t n = 0; n < wanted; ++n) {
        // The result has two layers: the outer one tells an error from success, the inner one is
        // empty when the schedule has no further fire.
        auto next = compiled->next_after(current);
        if (!next) {
          failure = next.error().message();
          break;
        }
        // Running out of fires is no error; the caller gets a list shorter than `count`.
        if (!*next) break;
        // The fire just found becomes the next reference time. As each search looks strictly after
        // it, the same fire is not returned twice.
        current = **next;
        fires.push_back(sc::to_micros(current));
      }
    }
    // A failure part way through discards the fires already found, so the caller gets the whole
    // answer or an exception.
    if (failure) return raise(PyExc_ValueError, *failure);
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (std::int64_t t : fires) {
      Ref fire = to_py_int(t);
      // `PyList_Append` takes its own reference, unlike `PyList_SetItem`, so `fire` is not
      // released and drops its reference at the end of each turn.
      if (!fire || PyList_Append(list.get(), fire.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

}  // namespace

// CPython keeps a pointer to a method definition, so these are objects with static lifetime. The
// flags must match the three-parameter signature of the functions. The docstring's first line up
// to `--` is read by CPython as the signature that `inspect` and `help` show.
PyMethodDef fn_schedule_fires = {
    "schedule_fires", as_method(&schedule_fires), METH_VARARGS | METH_KEYWORDS,
    "schedule_fires(spec_json, after_micros, count)\n--\n\n"
    "The next `count` fires of a flow schedule (its JSON as `schedules.normalize`\n"
    "produces it) strictly after `after_micros`, validating it first. `ValueError`\n"
    "carries the core's message for a schedule it rejects."};

PyMethodDef fn_parse_json = {
    "_parse_json", as_method(&parse_json), METH_VARARGS | METH_KEYWORDS,
    "_parse_json(text)\n--\n\n"
    "A JSON text as Python objects, read by the core's parser (the engine reads its\n"
    "discovery file so, without loading json at its start). `ValueError` when it\n"
    "is not JSON."};

PyMethodDef fn_module_fingerprint = {
    "module_fingerprint", as_method(&module_fingerprint), METH_VARARGS | METH_KEYWORDS,
    "module_fingerprint(source_dir, module)\n--\n\n"
    "A module's fingerprint under `source_dir`, the same hash the server computes,\n"
    "or `None` when the module cannot be found."};

PyMethodDef fn_ui_asset = {
    "ui_asset", as_method(&ui_asset), METH_VARARGS | METH_KEYWORDS,
    "ui_asset(path)\n--\n\n"
    "An embedded UI file as `(bytes, mime type)`, or `None`: the worker serves\n"
    "its status page from these."};

PyMethodDef fn_render_rule_action = {
    "render_rule_action", as_method(&render_rule_action), METH_VARARGS | METH_KEYWORDS,
    "render_rule_action(action, context)\n--\n\n"
    "Render a rule action's templates against a JSON context (offline rules)."};

// Parameter names stand both in this signature line and in the function's `Params` list. Only the
// latter decides which keywords are accepted, so a rename must change both.
PyMethodDef fn_rule_matches = {
    "rule_matches", as_method(&rule_matches), METH_VARARGS | METH_KEYWORDS,
    "rule_matches(when, event, run)\n--\n\n"
    "Does a rule match clause accept an event? Both are JSON; `run` may be null."};

PyMethodDef fn_check_routes = {
    "check_routes", as_method(&check_routes), METH_VARARGS | METH_KEYWORDS,
    "check_routes(specs_json)\n--\n\n"
    "Raise `ValueError` when custom routes conflict with the built-in API or with\n"
    "each other; the same check `tolvane serve` runs before it binds."};

PyMethodDef fn_check_answer_schema = {
    "check_answer_schema", as_method(&check_answer_schema), METH_VARARGS | METH_KEYWORDS,
    "check_answer_schema(schema_json)\n--\n\n"
    "Raise `ValueError` when a question's JSON schema is no valid schema (draft\n"
    "2020-12); the same check the server makes before it checks an answer."};

PyMethodDef fn_decrypt_secret = {
    "decrypt_secret", as_method(&decrypt_secret), METH_VARARGS | METH_KEYWORDS,
    "decrypt_secret(home, text)\n--\n\nDecrypt a secret ciphertext with the key in `home`."};

// Only a signature is given, with no description after the marker.
PyMethodDef fn_state_types = {"state_types", as_method(&state_types), METH_VARARGS | METH_KEYWORDS,
                              "state_types()\n--\n\n"};

PyMethodDef fn_state_names = {"state_names", as_method(&state_names), METH_VARARGS | METH_KEYWORDS,
                              "state_names()\n--\n\n"};

PyMethodDef fn_event_names = {
    "event_names", as_method(&event_names), METH_VARARGS | METH_KEYWORDS,
    "event_names()\n--\n\nEvery engine-emitted event as `(name, resource, when, payload_fields)`.\n"
    "`tolvane.events` builds its namespaces from this, and the reference\n"
    "generator its table, so neither restates the catalogue."};

PyMethodDef fn_reserved_prefixes = {
    "reserved_prefixes", as_method(&reserved_prefixes), METH_VARARGS | METH_KEYWORDS,
    "reserved_prefixes()\n--\n\nThe prefixes the engine owns; a name under one of these must be a\n"
    "catalogue entry, and anything else is a custom event."};

PyMethodDef fn_check_event_name = {
    "check_event_name", as_method(&check_event_name), METH_VARARGS | METH_KEYWORDS,
    "check_event_name(name)\n--\n\nRaise `ValueError` when a rule could never match this event name."};

PyMethodDef fn_check_state_name = {
    "check_state_name", as_method(&check_state_name), METH_VARARGS | METH_KEYWORDS,
    "check_state_name(name)\n--\n\nRaise `ValueError` when `name` is neither a state type nor a "
    "sub-state."};

PyMethodDef fn_is_terminal = {"is_terminal", as_method(&is_terminal), METH_VARARGS | METH_KEYWORDS,
                              "is_terminal(state_type)\n--\n\n"};

PyMethodDef fn_now_micros = {
    "now_micros", as_method(&now_micros), METH_VARARGS | METH_KEYWORDS,
    "now_micros()\n--\n\nCurrent time in microseconds since the Unix epoch, UTC."};

PyMethodDef fn_new_id = {"new_id", as_method(&new_id), METH_VARARGS | METH_KEYWORDS,
                         "new_id()\n--\n\nGenerate a UUIDv7 as a string."};

}  // namespace tolvane_py
