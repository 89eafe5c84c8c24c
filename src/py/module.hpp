// What the files of the `_core` module hand to module initialisation: the class type
// objects and the function table entries, registered in the fixed order of module.cpp.
#pragma once

#include <Python.h>

#include "py/py.hpp"

namespace tolvane_py {

// The classes (process-wide type objects; borrowed, or null with an error set).
PyObject* store_type();  // store.cpp

// Module functions (functions.cpp).
extern PyMethodDef fn_now_micros;
extern PyMethodDef fn_parse_json;
extern PyMethodDef fn_new_id;
extern PyMethodDef fn_state_types;
extern PyMethodDef fn_state_names;
extern PyMethodDef fn_event_names;
extern PyMethodDef fn_reserved_prefixes;
extern PyMethodDef fn_check_event_name;
extern PyMethodDef fn_check_state_name;
extern PyMethodDef fn_is_terminal;
extern PyMethodDef fn_decrypt_secret;
extern PyMethodDef fn_module_fingerprint;
extern PyMethodDef fn_ui_asset;
extern PyMethodDef fn_render_rule_action;
extern PyMethodDef fn_rule_matches;
extern PyMethodDef fn_schedule_fires;  // the fires of a schedule (schedule core)
extern PyMethodDef fn_check_routes;
extern PyMethodDef fn_check_answer_schema;

}  // namespace tolvane_py
