// testkit/setup.h: what the kit needs of the process that uses it (internal).
#pragma once

namespace zvtest {

// Once per process: SIGPIPE ignored, so a write to a child or a socket that has gone fails
// instead of ending the test; descriptors 0 to 2 open, so no pipe or pty of ours ever takes one
// of those numbers and lands on the wrong stream of a child.
void PrepareTestProcess();

}  // namespace zvtest
