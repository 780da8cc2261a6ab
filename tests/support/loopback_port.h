#pragma once
// A loopback port for tests of a server that is not there.

namespace velto::testing_support {

// A port on 127.0.0.1 that nothing listens on: bound and let go at once (0 when none was given).
int unused_loopback_port();

}  // namespace velto::testing_support
