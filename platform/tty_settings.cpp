// platform/tty_settings.cpp: the device-control requests on a terminal: the line-control record
// and the device control block to termios, the bit rate, the modem lines, the flushes.
//
// termios holds most of the line settings, but not all that the requests carry: the driver keeps
// its own copy of the line-control record and the device control block, so a get returns what
// the last set stored and read-modify-write round-trips. What termios lacks is done elsewhere in
// the driver: NUL stripping in the read path, the write time-out, and the no-wait read's slice.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/tty_port.h"

namespace {

void SetBitRate(TtyPort& p, uint32_t rate) {
  p.bitRate = rate;
  p.sliceNs = PlatReadSlice(rate);
}

// DTR and RTS as the device control block's modes say. A pseudo-terminal has no modem lines and
// refuses; that is no failure of the port.
void ApplyModemLines(TtyPort& p) {
  int raise = 0;
  int lower = 0;
  uint8_t dtr = p.dcb.handshake & DCB_HS_DTR_MASK;
  uint8_t rts = p.dcb.flowReplace & DCB_FR_RTS_MASK;
  if (dtr == DCB_HS_DTR_ON) raise |= TIOCM_DTR;
  if (dtr == DCB_HS_DTR_OFF) lower |= TIOCM_DTR;
  if (rts == DCB_FR_RTS_ON) raise |= TIOCM_RTS;
  if (rts == DCB_FR_RTS_OFF) lower |= TIOCM_RTS;
  if (raise != 0) (void)!ioctl(p.fd, TIOCMBIS, &raise);
  if (lower != 0) (void)!ioctl(p.fd, TIOCMBIC, &lower);
}

void ModemControl(TtyPort& p, const uint8_t* masks) {
  int raise = 0;
  int lower = 0;
  if (masks[0] & MODEM_DTR) raise |= TIOCM_DTR;
  if (masks[0] & MODEM_RTS) raise |= TIOCM_RTS;
  if (!(masks[1] & MODEM_DTR)) lower |= TIOCM_DTR;
  if (!(masks[1] & MODEM_RTS)) lower |= TIOCM_RTS;
  if (raise != 0) (void)!ioctl(p.fd, TIOCMBIS, &raise);
  if (lower != 0) (void)!ioctl(p.fd, TIOCMBIC, &lower);
}

// A pseudo-terminal carries no line: it takes every setting but keeps 8 data bits and no parity,
// whatever it is asked, and the C library reports that as a refusal. That is no failure of the
// port; anything else it did not take is.
bool PtyKeptItsLine(const TtyPort& p, const termios& asked) {
  termios now{};
  if (!p.pty || errno != EINVAL || tcgetattr(p.fd, &now) != 0) return false;
  constexpr tcflag_t kLine = CSIZE | PARENB;
  return (now.c_cflag & ~kLine) == (asked.c_cflag & ~kLine) && now.c_iflag == asked.c_iflag &&
         cfgetospeed(&now) == cfgetospeed(&asked);
}

}  // namespace

uint16_t TtyApplyTermios(TtyPort& p) {
  termios t{};
  if (tcgetattr(p.fd, &t) != 0) return TtyErrno();

  // A raw 8-bit path: no translation, no echo, no signals, reads never wait in the kernel.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CLOCAL | CREAD;
  // The non-blocking descriptor ignores VTIME; a read on the waiting one returns with the first
  // input, or with nothing after VTIME.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = kWaitingReadTenths;

  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  uint8_t bits = std::clamp<uint8_t>(p.lineControl.dataBits, 5, 8);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | kSizes[bits - 5];

  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (p.lineControl.parity) {
    case PARITY_ODD: t.c_cflag |= PARENB | PARODD; break;
    case PARITY_EVEN: t.c_cflag |= PARENB; break;
    case PARITY_MARK: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case PARITY_SPACE: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // termios knows one or two stop bits; one and a half goes out as two.
  if (p.lineControl.stopBits != STOP_BITS_ONE)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);

  uint8_t flow = p.dcb.flowReplace;
  if (flow & DCB_FR_AUTO_TRANSMIT) t.c_iflag |= IXON;
  if (flow & DCB_FR_AUTO_RECEIVE) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = p.dcb.xonChar;
  t.c_cc[VSTOP] = p.dcb.xoffChar;
  bool hardware = (p.dcb.handshake & DCB_HS_CTS_OUT) != 0 ||
                  (flow & DCB_FR_RTS_MASK) == DCB_FR_RTS_HANDSHAKE ||
                  (p.dcb.handshake & DCB_HS_DTR_MASK) == DCB_HS_DTR_HANDSHAKE;
  if (hardware)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);

  // The speed stays as TtySetBitRate left it: it may be one that only termios2 can express.
  if (tcsetattr(p.fd, TCSANOW, &t) != 0 && !PtyKeptItsLine(p, t)) return TtyErrno();
  return 0;
}

void TtyReadBackSettings(TtyPort& p, const termios& t) {
  static constexpr uint8_t kBits[] = {5, 6, 7, 8};
  tcflag_t size = t.c_cflag & CSIZE;
  p.lineControl.dataBits =
      size == CS5 ? kBits[0] : size == CS6 ? kBits[1] : size == CS7 ? kBits[2] : kBits[3];
  uint8_t parity = PARITY_NONE;
  if (t.c_cflag & PARENB) {
    bool odd = (t.c_cflag & PARODD) != 0;
    if (t.c_cflag & CMSPAR)
      parity = odd ? PARITY_MARK : PARITY_SPACE;
    else
      parity = odd ? PARITY_ODD : PARITY_EVEN;
  }
  p.lineControl.parity = parity;
  p.lineControl.stopBits = (t.c_cflag & CSTOPB) ? STOP_BITS_TWO : STOP_BITS_ONE;
  p.lineControl.transmitBreak = 0;

  bool hardware = (t.c_cflag & CRTSCTS) != 0;
  p.dcb.writeTimeout = 6000;
  p.dcb.readTimeout = 100;
  p.dcb.handshake = static_cast<uint8_t>(DCB_HS_DTR_ON | (hardware ? DCB_HS_CTS_OUT : 0));
  p.dcb.flowReplace = static_cast<uint8_t>((hardware ? DCB_FR_RTS_HANDSHAKE : DCB_FR_RTS_ON) |
                                           ((t.c_iflag & IXON) ? DCB_FR_AUTO_TRANSMIT : 0) |
                                           ((t.c_iflag & IXOFF) ? DCB_FR_AUTO_RECEIVE : 0));
  p.rx.stripNul = false;
  p.dcb.timeouts = DCB_TO_READ_WAIT;  // waiting reads until someone asks for no-wait
  p.dcb.errorChar = 0;
  p.dcb.breakChar = 0;
  p.dcb.xonChar = t.c_cc[VSTART];
  p.dcb.xoffChar = t.c_cc[VSTOP];
  SetBitRate(p, TtyLineRate(p.fd));
}

uint16_t TtySetBitRate(void* self, uint32_t bitsPerSecond) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  if (p.givenBack) return EIO;
  if (uint16_t rc = TtySetLineRate(p.fd, bitsPerSecond); rc != 0) return rc;
  SetBitRate(p, bitsPerSecond);
  return 0;
}

uint16_t TtyIoctl(void* self, void* data, void* parameter, uint16_t function, uint16_t category) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  if (p.givenBack) return EIO;
  if (category == IOCTL_CAT_SERIAL) {
    switch (function) {
      case IOCTL_SET_LINE_CONTROL: {
        LineControl line{};
        std::memcpy(&line, parameter, sizeof line);
        if (line.dataBits < 5 || line.dataBits > 8 || line.parity > PARITY_SPACE ||
            line.stopBits > STOP_BITS_TWO)
          return EINVAL;
        p.lineControl = line;
        return TtyApplyTermios(p);
      }
      case IOCTL_SET_MODEM_CONTROL: {
        ModemControl(p, static_cast<const uint8_t*>(parameter));
        constexpr uint16_t kNoErrors = 0;
        std::memcpy(data, &kNoErrors, sizeof kNoErrors);
        return 0;
      }
      case IOCTL_SET_DCB: {
        std::memcpy(&p.dcb, parameter, sizeof p.dcb);
        p.rx.stripNul = (p.dcb.flowReplace & DCB_FR_NUL_STRIP) != 0;
        uint16_t rc = TtyApplyTermios(p);
        ApplyModemLines(p);
        return rc;
      }
      case IOCTL_GET_LINE_CONTROL:
        std::memcpy(data, &p.lineControl, sizeof p.lineControl);
        return 0;
      case IOCTL_GET_DCB:
        std::memcpy(data, &p.dcb, sizeof p.dcb);
        return 0;
      default:
        return EINVAL;
    }
  }
  if (category == IOCTL_CAT_GENERAL && function == IOCTL_FLUSH_INPUT) {
    p.rx.head = p.rx.tail = 0;
    return tcflush(p.fd, TCIFLUSH) == 0 ? 0 : TtyErrno();
  }
  if (category == IOCTL_CAT_GENERAL && function == IOCTL_FLUSH_OUTPUT)
    return tcflush(p.fd, TCOFLUSH) == 0 ? 0 : TtyErrno();
  return EINVAL;
}
