// platform/linux.cpp: what the layer takes from Linux alone, apart from the rest so that another
// system brings a file of its own in its place (the build chooses it): how its pseudo-terminals
// are told apart, what a COM name stands for when nothing names its device, and how a program
// learns that its parent is gone.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/internal.h"

// Linux numbers the slaves of its pseudo-terminal pairs from major 136 (eight majors' worth).
bool PlatIsPtySlave(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m < 144;
}

// The PC's serial ports, as Linux's 8250 driver names them.
void PlatDefaultComPath(int number, char* path, size_t size) {
  std::snprintf(path, size, "/dev/ttyS%d", number - 1);
}

void PlatEndWithParent() {
  // A parent that died before the request was made shows as a changed parent.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) std::raise(SIGTERM);
}
