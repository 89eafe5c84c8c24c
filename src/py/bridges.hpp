// The bridges through which server threads call Python: custom routes (`RouteDispatcher`), the
// sign-in check (`Authenticator`) and code rules (`RuleDispatcher`). Each holds one strong
// reference to its Python callable, takes the interpreter lock for one call at a time and turns
// every Python failure into a defined answer, so nothing Python raises reaches the server.
#pragma once

#include <Python.h>

#include <memory>

#include "server/auth.hpp"
#include "server/custom.hpp"
#include "server/server.hpp"

namespace tolvane_py {

// Builders for `Server.start`; called with the interpreter lock held.
std::shared_ptr<tolvane_server::RouteDispatcher> make_route_bridge(PyObject* callable);
std::shared_ptr<tolvane_server::Authenticator> make_auth_bridge(PyObject* callable);
std::shared_ptr<tolvane_server::RuleDispatcher> make_rule_bridge(PyObject* callable);

// Releases the Python references that server threads dropped without the interpreter lock.
// Interpreter lock held.
void drain_pending_releases();

// Marks the interpreter as shutting down (registered with `atexit` by `install_exit_guard`): from
// then on the bridges answer their failure without taking the interpreter lock, so a server
// thread never waits for an interpreter that is going away.
void install_exit_guard();
bool interpreter_exiting();

}  // namespace tolvane_py
