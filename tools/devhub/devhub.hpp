// brisel-devhub's hub: the WebSocket endpoint a node connects to, the account
// API beside it, and the local proxy whose CONNECT requests become streams on
// the node's session. `--help` (options.cpp) describes the behaviour.
#pragma once

#include "options.hpp"

namespace brisel::devhub {

// Listens as `options` say and serves until SIGINT or SIGTERM; prints one line
// per event on stdout and problems that stop it on stderr. Returns the exit
// status: 0 after a signal, 1 when it cannot start.
int run_devhub(const Options& options);

}  // namespace brisel::devhub
