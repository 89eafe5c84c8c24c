// The flow check runner behind the check_flows tool: the package's check command as a child
// process in its own process group, with a time limit, bounded output and one check at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "server/mcp/tool.hpp"

namespace tolvane_server::mcp::check {

struct Limits {
  std::chrono::seconds time{60};
  std::size_t stdout_bytes = 1'048'576;
  std::size_t stderr_bytes = 65'536;
  // How long the pipes may stay open after the child has ended (kept open only by a process
  // that left the child's group); what was read by then counts.
  std::chrono::milliseconds drain{2000};
  // Once true (the server stops), the check is ended like one that ran out of time.
  const std::atomic<bool>* stop = nullptr;
};

struct Command {
  std::string python;  // program name or path
  std::string dir;     // the directory to check, passed as the last argument
  std::string home;    // TOLVANE_HOME of the child
};

// Runs `<python> -m tolvane check --json <dir>` and answers the JSON value it prints. While one
// check runs, another call fails at once with "a check is already running; try again when it has
// finished".
ToolResult run(const Command& command, const Limits& limits = {});

}  // namespace tolvane_server::mcp::check
