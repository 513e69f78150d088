// platform/process.cpp: the process's start-up and its ends: the run-time set-up of the standard
// streams; the signals whose default ends a program, taken over so that the port is let go of
// first, and the same at exit; and standard error's text mode, which the fatal line goes out in.
//
// Kept apart from the streams and the devices because it is the only code of the layer that runs
// in a signal handler, where it may call only what is async-signal-safe (PlatWriteOutReceived,
// PlatGiveBackDevices).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/internal.h"

namespace {

// Signals whose default ends the process and that a host, a shell or the system may send. Each
// lets go of the devices first, then ends the program as the default would have, so a host sees
// the same status. A terminal's exclusive mode outlives the process wherever the terminal stays
// open on its other side (a pty's master, a console), and only root could clear it after us.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGPIPE,   SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGXCPU, SIGPROF, SIGVTALRM, SIGIO,
                                  SIGPWR,  SIGABRT};
// The faults too, where they are still at their default: a sanitizer that reports them has its
// own handler in place, and keeps it.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGSTKFLT};

void EndBySignal(int signal) {
  // The file first: the far end may have been told it arrived as far as it came.
  PlatWriteOutReceived();
  PlatGiveBackDevices();
  // The handler was reset to the default on entry and the signal is not blocked: this ends the
  // program.
  raise(signal);
}

// Takes `signal` over only from its default (or, `evenIfIgnored`, from being ignored): one that a
// host hands down ignored stays ignored, and one that a run-time already handles (a sanitizer,
// a fuzzer's timer) stays its.
void Catch(int signal, bool evenIfIgnored) {
  struct sigaction old {};
  if (sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0) return;
  if (old.sa_handler != SIG_DFL && !(old.sa_handler == SIG_IGN && evenIfIgnored)) return;
  struct sigaction action {};
  action.sa_handler = EndBySignal;
  sigfillset(&action.sa_mask);  // nothing else runs while the port is let go of
  sigdelset(&action.sa_mask, signal);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigaction(signal, &action, nullptr);
}

void GiveBackAtExit() {
  PlatWriteOutReceived();
  PlatGiveBackDevices();
}

}  // namespace

void PlatRuntimeSetUp() {
  // Output goes straight to the descriptors, so there is no stream buffer to turn off, and POSIX
  // streams have no text translation: binary standard output is what write(2) gives. Standard
  // error's text mode is PlatStderrText's.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::signal(SIGXFSZ, SIG_IGN);

  // A host that is gone must not leave the port held for ever. The kernel ends the program when
  // its parent dies, and when it writes to a standard output nobody reads any more: SIGPIPE is
  // caught even when a host hands it down ignored, as its default used to be put back.
  for (int signal : kEndingSignals) Catch(signal, signal == SIGPIPE);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) Catch(signal, false);
  for (int signal : kFaultSignals) Catch(signal, false);
  std::atexit(GiveBackAtExit);
  PlatEndWithParent();
}

namespace {

char noted[512];

void WriteText(const char* text) {
  static const uint8_t kCrLf[2] = {'\r', '\n'};
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p != '\n' && *p != '\0') continue;
    PlatHostWrite(2, reinterpret_cast<const uint8_t*>(start), static_cast<size_t>(p - start));
    if (*p == '\0') return;
    PlatHostWrite(2, kCrLf, 2);
    start = p + 1;
  }
}

}  // namespace

void PlatNoteReason(const char* text) { std::snprintf(noted, sizeof noted, "%s\n", text); }

void PlatStderrText(const char* text) {
  WriteText(text);
  if (noted[0] == '\0') return;
  WriteText(noted);
  noted[0] = '\0';
}
