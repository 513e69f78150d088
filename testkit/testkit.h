// testkit/testkit.h: the test kit, what the end-to-end tests and the benchmark both stand on.
//
// It drives the built zoveveru binary from outside, as a host and a peer would: a null-modem
// cable whose line the kit holds (nullmodem.h), and the child processes on its ends (process.h).
// ser2net.h serves a pty end over the network, for network ports. The tests under tests/ and the
// benchmark under bench/ include this header and link zv_testkit;
// neither reaches into the other's folder. zv-nullmodem (nullmodem_main.cpp) is the same cable as
// a program, for scripts and the Python tests.
//
// Contract:
// - Everything is in namespace zvtest. The kit uses no test framework and none of the program's
//   code: what it knows of the agent is its binary (AgentBinary) and what crosses its streams and
//   its port.
// - A system call that fails throws std::system_error, and asking an end for what it has not got
//   (a socket end's pty) std::logic_error: a setup that cannot be made stops the caller at once.
//   Waits do not throw: they report by their result (false, nothing, a shorter string).
// - Every wait is bounded, by kPatience unless the caller says otherwise: long enough that a
//   loaded two-core machine never makes a correct program look wrong.
// - An object owns what it starts: a NullModem stops its relay and closes its ends, and a child is
//   killed and reaped, when the object goes.
// - The kit's first pty, relay or child prepares the process once: SIGPIPE ignored, so a write to
//   a child or a socket that has gone fails instead of ending the caller; descriptors 0 to 2 open.
#pragma once

#include "testkit/nullmodem.h"
#include "testkit/process.h"
#include "testkit/ser2net.h"
