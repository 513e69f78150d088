// platform/files.h: the file a download writes.
//
// One at a time. Only a regular file is written: a name is never followed through a symbolic
// link, and never opened if it is anything else, so a sender's name cannot reach outside the
// folder or hang the program on a FIFO. A file that is already there is not touched until the new
// one has arrived whole: the download writes beside it under a second name and takes the first
// name over only when it completes. Bytes are held in a buffer and written out when it is full,
// on demand, at the close, and when a signal that can be caught ends the program: whatever was
// taken into the file reaches it at every way out short of SIGKILL.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens `name` for a download. Where nothing of that name exists, a new regular file is created
// under it. Where a regular file exists, it stays as it is, and the download goes to a new file
// `partialName` beside it (anything left under that name is replaced), which takes over `name`
// at a complete close; it gets the old file's permissions. Anything else under `name` (a symbolic
// link, to anything; a FIFO, a device, a directory) is refused, and nothing is created. 0, or the
// system's error code.
uint16_t PlatReceiveOpen(const char* name, const char* partialName);
// Takes `length` bytes into the file, writing out what is held when the buffer fills. 0, or the
// code of the write-out that failed (what it wrote stays).
uint16_t PlatReceiveWrite(const uint8_t* data, size_t length);
// Takes back the last `length` bytes taken into the file, at most those of the latest
// PlatReceiveWrite (a block whose acknowledgement could not be sent).
void PlatReceiveTakeBack(size_t length);
// Writes out everything held. 0, or the system's code.
uint16_t PlatReceiveWriteOut();
// Writes out what is held and sets the file's modification time to `seconds` since 1970 (UTC);
// its access time stays.
uint16_t PlatReceiveSetTime(int64_t seconds);
// Writes out what is held and closes the file. `complete`: it arrived whole, and a file written
// beside the one it replaces now takes its name; otherwise what arrived stays where it was
// written, and the old file as it was. 0, or the code of the first step that failed.
uint16_t PlatReceiveClose(bool complete);
