// platform/files.cpp: the file a download writes (platform/files.h), and its write-out when a
// signal ends the program (PlatWriteOutReceived, called from the signal path in process.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/files.h"
#include "platform/internal.h"

namespace {

// The bytes go through this buffer: each write(2) costs a fast download several microseconds
// whatever its size, so few large ones beat one every few blocks. Every page is made resident
// when a file is opened, so memory is the same whatever the size of the file.
//
// The signal path may interrupt the program anywhere, so the state it reads is written in an
// order that always describes bytes the buffer holds, and a write-out goes to its own offset:
// one that the program made and the signal path makes again writes the same bytes to the same
// place.
struct Receiving {
  volatile int fd = -1;
  volatile size_t onDisk = 0;  // the file's length so far, where the held bytes go
  volatile size_t held = 0;
  bool beside = false;  // written under the partial name, to take over the name when complete
  char name[PATH_MAX] = {};
  char partialName[PATH_MAX] = {};
};
Receiving receiving;
alignas(4096) uint8_t buffer[32768];

uint16_t Errno() { return static_cast<uint16_t>(errno != 0 ? errno : EIO); }

// Async-signal-safe: pwrite only. A failure changes nothing, so the next try writes the same
// bytes to the same place again.
int WriteOutHeld() {
  const size_t held = receiving.held;
  const size_t onDisk = receiving.onDisk;
  for (size_t done = 0; done < held;) {
    ssize_t n =
        pwrite(receiving.fd, buffer + done, held - done, static_cast<off_t>(onDisk + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  // Nothing held before the length grows: in between, a write-out has nothing to write again.
  receiving.held = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  receiving.onDisk = onDisk + held;
  return 0;
}

bool Copy(char (&to)[PATH_MAX], const char* from) {
  size_t n = std::strlen(from);
  if (n >= sizeof to) return false;
  std::memcpy(to, from, n + 1);
  return true;
}

// A new regular file under `name`, made here and now: never through a link, never opening
// what someone else put there. Without blocking, should the name have become a FIFO after all.
int CreateNew(const char* name, mode_t mode) {
  return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
}

}  // namespace

uint16_t PlatReceiveOpen(const char* name, const char* partialName) {
  if (receiving.fd >= 0) PlatReceiveClose(false);
  if (!Copy(receiving.name, name) || !Copy(receiving.partialName, partialName))
    return ENAMETOOLONG;
  bool beside = false;
  struct stat existing {};
  int fd = -1;
  if (lstat(name, &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) return EPERM;
    // Left by a download that did not complete: this one takes its place.
    unlink(partialName);
    fd = CreateNew(partialName, 0600);
    if (fd >= 0) fchmod(fd, existing.st_mode & 0777);
    beside = true;
  } else if (errno == ENOENT) {
    fd = CreateNew(name, 0666);
  } else {
    return Errno();
  }
  if (fd < 0) return Errno();
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return EPERM;
  }
  std::memset(buffer, 0, sizeof buffer);
  receiving.beside = beside;
  receiving.onDisk = 0;
  receiving.held = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  receiving.fd = fd;
  return 0;
}

uint16_t PlatReceiveWrite(const uint8_t* data, size_t length) {
  if (receiving.fd < 0) return EBADF;
  // What does not fit goes after a write-out, not split across one: the latest write then stays
  // whole in the buffer, and taking it back never has to touch the disk.
  if (length > sizeof buffer - receiving.held) {
    if (int rc = WriteOutHeld(); rc != 0) return static_cast<uint16_t>(rc);
  }
  while (length > 0) {
    if (receiving.held == sizeof buffer) {
      if (int rc = WriteOutHeld(); rc != 0) return static_cast<uint16_t>(rc);
    }
    size_t n = std::min(length, sizeof buffer - receiving.held);
    std::memcpy(buffer + receiving.held, data, n);
    // The bytes are in the buffer before the count says so.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    receiving.held = receiving.held + n;
    data += n;
    length -= n;
  }
  return 0;
}

void PlatReceiveTakeBack(size_t length) {
  if (receiving.fd < 0) return;
  // PlatReceiveWrite keeps its latest bytes whole in the buffer: they were never written out.
  receiving.held = length <= receiving.held ? receiving.held - length : 0;
}

uint16_t PlatReceiveWriteOut() {
  if (receiving.fd < 0) return EBADF;
  return static_cast<uint16_t>(WriteOutHeld());
}

uint16_t PlatReceiveSetTime(int64_t seconds) {
  if (uint16_t rc = PlatReceiveWriteOut(); rc != 0) return rc;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return futimens(receiving.fd, times) == 0 ? 0 : Errno();
}

uint16_t PlatReceiveClose(bool complete) {
  if (receiving.fd < 0) return EBADF;
  uint16_t rc = static_cast<uint16_t>(WriteOutHeld());
  int fd = receiving.fd;
  receiving.fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  receiving.held = 0;
  if (close(fd) != 0 && rc == 0) rc = Errno();
  if (complete && rc == 0 && receiving.beside &&
      rename(receiving.partialName, receiving.name) != 0)
    rc = Errno();
  return rc;
}

void PlatWriteOutReceived() {
  if (receiving.fd < 0) return;
  WriteOutHeld();
  close(receiving.fd);
  receiving.fd = -1;
}
