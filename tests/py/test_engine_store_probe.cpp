// A small extension module built by test_engine.py while the Python Store cannot yet register
// flows and create runs: it opens the store of a home directory, registers one flow, creates one
// Pending run for it and closes the store again, so that a server started afterwards queues it.
#include <Python.h>

#include <string>

#include "core/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

// seed_run(home, project, flow, module, source_dir, schema, options, parameters) -> (flow_id, run_id)
PyObject* seed_run(PyObject*, PyObject* args) {
  const char *home, *project, *flow, *module, *source_dir, *schema, *options, *parameters;
  if (!PyArg_ParseTuple(args, "ssssssss", &home, &project, &flow, &module, &source_dir, &schema, &options,
                        &parameters))
    return nullptr;
  std::string error;
  long long flow_id = 0, run_id = 0;
  Py_BEGIN_ALLOW_THREADS
  [&] {
  auto store = tolvane_store::Store::open(home);
  if (!store) {
    error = "open: " + store.error().message();
  } else {
    tolvane_store::writer::UpsertFlow f;
    f.project = project;
    f.name = flow;
    f.module = module;
    f.source_dir = source_dir;
    f.parameter_schema = schema;
    f.options = options;
    auto fid = tolvane_store::upsert_flow_full(**store, std::move(f));
    if (!fid) {
      error = "flow: " + fid.error().message();
    } else {
      flow_id = *fid;
      tolvane_store::writer::CreateRun r;
      r.flow_id = *fid;
      r.name = std::string(flow) + "-1";
      r.parameters = parameters;
      r.state = tolvane_core::State::make(tolvane_core::StateType::Pending);
      auto rid = tolvane_store::create_run_full(**store, std::move(r));
      if (!rid) error = "run: " + rid.error().message();
      else run_id = rid->first;
    }
  }
  }();  // the store closes here, releasing its lock
  Py_END_ALLOW_THREADS
  if (!error.empty()) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  return Py_BuildValue("(LL)", flow_id, run_id);
}

PyMethodDef methods[] = {
    {"seed_run", seed_run, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_store_probe", "", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__store_probe() { return PyModule_Create(&definition); }
