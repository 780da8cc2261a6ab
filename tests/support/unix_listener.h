#pragma once
// Waiting for a server a test started to take connections on its Unix socket.

#include <sys/types.h>

#include <filesystem>

namespace velto::testing_support {

// Blocks until a connection to `socket` is accepted (true), or the child `server` has ended
// (false; it is reaped). No time limit of its own: a loaded machine starts servers late, and the
// test's own limit ends one that never listens. A socket file alone is not enough: the server
// binds it before it listens, and a client in between is refused.
bool wait_for_listener(const std::filesystem::path& socket, pid_t server);

}  // namespace velto::testing_support
