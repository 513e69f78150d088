// xymodem/services.h: what a transfer takes from the program that runs it.
//
// The transfer layer names these and the program provides them (host/link.cpp in zoveveru, the
// tests' own where they run a transfer alone): how a status line reaches whoever watches the
// transfer is the program's business, not the transfer's. Everything else a transfer needs it
// has from the layers below it: the port comes with each command as its context.
#pragma once

#include <cstddef>

// The text of the next status line; PutStatusLine writes it and the terminator LF CR NUL.
inline constexpr size_t STATUS_TEXT_SIZE = 134;
extern char StatusText[STATUS_TEXT_SIZE];
void PutStatusLine();
// Formats into StatusText (cut to fit, never overrun) and writes the line.
void PutStatus(const char* format, ...) __attribute__((format(printf, 1, 2)));
