// host/link_services.h: the services the transfer layer (xymodem/) takes from the program, which
// host/ provides (host/link_services.cpp): the open port, the status lines, and the port's
// writers, which return only when the write succeeded.
//
// They are the one place where a lower layer calls up. A transfer reports its progress and its
// failures as status lines and treats a failed port write as fatal; how a line reaches the host,
// and that a failed write means the hold, are the host's to decide. A program that links the
// transfer layer links zv_host with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comport/comport.h"

// The open port, set once at start-up.
extern PortContext* LinkPort;
// The text of the next status line; PutStatusLine writes it and the terminator LF CR NUL.
inline constexpr size_t STATUS_TEXT_SIZE = 134;
extern char StatusText[STATUS_TEXT_SIZE];
void PutStatusLine();
// Formats into StatusText (cut to fit, never overrun) and writes the line.
void PutStatus(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Write to the port; they return only when the write succeeded.
void LinkWrite(const uint8_t* data, uint16_t length);
void LinkPutByte(uint8_t byte);
// The size of the request's file-name buffer, which the host hands to the transfer commands; a
// YMODEM download stores the received name into it.
inline constexpr size_t REQUEST_NAME_SIZE = 80;
