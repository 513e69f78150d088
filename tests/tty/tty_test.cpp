// The platform's termios driver on pseudo-terminals, through the port layer's public API: what
// ComOpen leaves in the terminal's settings, exclusive use, NUL stripping, the flushes, and the
// device-control records. The test holds the master as the far side and its own descriptor of
// the slave to look at the terminal.
//
// A Linux pty forces 8 data bits and clears PARENB whatever it is told, so character size and
// even/odd parity cannot be seen in its termios; PARODD, CMSPAR and CSTOPB can.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "comport/comport.h"
#include "testkit/testkit.h"
#include "tests/tty/hooks.h"

namespace {

using zvtest::Clock;
using zvtest::Eventually;
using zvtest::kPatience;
using zvtest::Pty;

// The kernel's termios2, as Linux lays it out: the only record that shows a rate without a
// termios code of its own (the C library's cfgetospeed has nothing to say for 250000).
struct KernelTermios2 {
  tcflag_t iflag, oflag, cflag, lflag;
  cc_t line;
  cc_t cc[19];
  speed_t ispeed, ospeed;
};
uint32_t KernelSpeedOf(int fd) {
  KernelTermios2 t{};
  EXPECT_EQ(ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &t), 0);  // TCGETS2
  EXPECT_EQ(t.ispeed, t.ospeed);
  return t.ospeed;
}

DeviceControlBlock GetDcbOf(uint16_t handle) {
  DeviceControlBlock dcb{};
  EXPECT_EQ(DosDevIOCtl(&dcb, nullptr, IOCTL_GET_DCB, IOCTL_CAT_SERIAL, handle), 0);
  return dcb;
}
uint16_t SetDcbOf(uint16_t handle, DeviceControlBlock dcb) {
  return DosDevIOCtl(nullptr, &dcb, IOCTL_SET_DCB, IOCTL_CAT_SERIAL, handle);
}

class TtyTest : public testing::Test {
 protected:
  TtyTest() { setenv("ZOVEVERU_COM2", pty.SlavePath().c_str(), 1); }
  ~TtyTest() override {
    if (open_) DosClose(context.deviceHandle);
    unsetenv("ZOVEVERU_COM2");
    unsetenv("ZOVEVERU_COM3");
  }

  uint16_t Open(const char* spec) {
    std::memset(message, 0, sizeof message);
    uint16_t rc = ComOpen(message, sizeof message, spec, &context);
    open_ = rc == 0;
    return rc;
  }
  uint16_t Handle() const { return context.deviceHandle; }

  // The far side.
  void Feed(const std::string& bytes) {
    ASSERT_EQ(write(pty.Master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the slave holds `count` unread bytes: the input has arrived and the driver has
  // not taken it.
  void FeedAndWait(const std::string& bytes) {
    int before = pty.SlaveUnread();
    Feed(bytes);
    ASSERT_TRUE(Eventually([&] { return pty.SlaveUnread() == before + static_cast<int>(bytes.size()); }));
  }
  std::string FarReceives(size_t count) {
    std::string got;
    auto deadline = Clock::now() + kPatience;
    while (got.size() < count && Clock::now() < deadline) {
      pollfd p{pty.Master(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = read(pty.Master(), buffer, std::min(sizeof buffer, count - got.size()));
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // Through ComRead, `chunk` bytes a call at most, until `count` bytes have come.
  std::string PortReceives(size_t count, size_t chunk = 64) {
    std::string got;
    auto deadline = Clock::now() + kPatience;
    while (got.size() < count && Clock::now() < deadline) {
      uint8_t buffer[64];
      uint16_t n = 0;
      size_t want = std::min({sizeof buffer, chunk, count - got.size()});
      ComRead(&context, buffer, static_cast<uint16_t>(want), &n);
      got.append(reinterpret_cast<char*>(buffer), n);
    }
    return got;
  }
  void PortSends(const std::string& bytes) {
    char error[81];
    ASSERT_EQ(ComWrite(&context, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint16_t>(bytes.size()), error, sizeof error),
              0);
  }

  DeviceControlBlock GetDcb() { return GetDcbOf(Handle()); }
  uint16_t SetDcb(DeviceControlBlock dcb) { return SetDcbOf(Handle(), dcb); }

  Pty pty;
  PortContext context{};
  char message[81];
  bool open_ = false;
};

TEST_F(TtyTest, OpenPutsThePortSettingsIntoTheTerminal) {
  struct Case {
    const char* spec;
    bool preset;  // the terminal starts from an unusual state instead of a new pty's
    speed_t speed;
    tcflag_t flow;   // IXON | IXOFF
    tcflag_t cflag;  // CSTOPB | PARODD | CMSPAR | CRTSCTS
    cc_t xon;
    cc_t xoff;
  };
  const Case cases[] = {
      // Nothing asked: the rate, stop bits, flow control and its characters stay as they were,
      // and hardware handshaking goes.
      {"COM2", true, B4800, IXOFF, CSTOPB, 'a', 'b'},
      {"COM2", false, B38400, IXON, 0, 0x11, 0x13},
      {"COM2 9600 evenpar databits 7 stopbits 2 tandem", false, B9600, IXON | IXOFF, CSTOPB, 0x11,
       0x13},
      {"COM2 19200 oddpar stopbits 1 -tandem", true, B19200, 0, PARODD, 'a', 'b'},
      {"COM2 markpar xonchar Q xoffchar R", false, B38400, IXON, PARODD | CMSPAR, 'Q', 'R'},
      {"com2: 110 spacepar tandem", true, B110, IXON | IXOFF, CSTOPB | CMSPAR, 'a', 'b'},
      {"COM2 300 nopar", false, B300, IXON, 0, 0x11, 0x13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Pty fresh;
    setenv("ZOVEVERU_COM2", fresh.SlavePath().c_str(), 1);
    if (c.preset) {
      termios t = fresh.SlaveTermios();
      cfsetspeed(&t, B4800);
      t.c_cflag |= CSTOPB | CRTSCTS;
      t.c_iflag = (t.c_iflag & ~static_cast<tcflag_t>(IXON)) | IXOFF;
      t.c_cc[VSTART] = 'a';
      t.c_cc[VSTOP] = 'b';
      ASSERT_EQ(tcsetattr(fresh.Slave(), TCSANOW, &t), 0);
    }
    ASSERT_EQ(Open(c.spec), 0) << message;
    termios t = fresh.SlaveTermios();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.flow);
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR | CRTSCTS), c.cflag);
    EXPECT_EQ(t.c_cc[VSTART], c.xon);
    EXPECT_EQ(t.c_cc[VSTOP], c.xoff);
    // Raw, whatever it was before.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY | PARMRK | BRKINT), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);  // what a waiting read waits for its first byte
    DosClose(Handle());
    open_ = false;
  }
}

// Every rate of the characteristics reaches the terminal as its own speed; set bit rate refuses
// any other and leaves the line as it was.
TEST_F(TtyTest, BitRatesReachTheTerminal) {
  const std::pair<uint16_t, speed_t> rates[] = {
      {110, B110},   {150, B150},   {300, B300},   {600, B600},    {1200, B1200},
      {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200},
  };
  ASSERT_EQ(Open("COM2"), 0);
  for (auto [rate, speed] : rates) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(DosDevIOCtl(nullptr, &rate, IOCTL_SET_BIT_RATE, IOCTL_CAT_SERIAL, Handle()), 0);
    termios t = pty.SlaveTermios();
    EXPECT_EQ(cfgetospeed(&t), speed);
    EXPECT_EQ(cfgetispeed(&t), speed);
  }
  for (uint16_t rate : std::initializer_list<uint16_t>{0, 38400, 57600, 1234}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(DosDevIOCtl(nullptr, &rate, IOCTL_SET_BIT_RATE, IOCTL_CAT_SERIAL, Handle()), EINVAL);
    termios t = pty.SlaveTermios();
    EXPECT_EQ(cfgetospeed(&t), B19200);
  }
}

// ZOVEVERU_COMn_RATE runs the terminal at its rate whatever the text asks, by the rate's own
// termios code where it has one (so stty and the far side's programs see it as usual) and as a
// number where it has none; a later change of the line's other settings keeps it.
TEST_F(TtyTest, LineRateReachesTheTerminal) {
  struct Rate {
    const char* value;
    uint32_t rate;
    speed_t code;  // B0: none of its own
  };
  const Rate rates[] = {{"38400", 38400, B38400},    {"57600", 57600, B57600},
                        {"115200", 115200, B115200}, {"230400", 230400, B230400},
                        {"921600", 921600, B921600}, {"250000", 250000, B0}};
  for (const Rate& r : rates) {
    for (const char* spec : {"COM2 2400", "COM2 19200", "COM2"}) {
      SCOPED_TRACE(std::string(r.value) + " with " + spec);
      Pty fresh;
      setenv("ZOVEVERU_COM2", fresh.SlavePath().c_str(), 1);
      setenv("ZOVEVERU_COM2_RATE", r.value, 1);
      ASSERT_EQ(Open(spec), 0) << message;
      EXPECT_EQ(KernelSpeedOf(fresh.Slave()), r.rate);
      termios t = fresh.SlaveTermios();
      if (r.code != B0) {
        EXPECT_EQ(cfgetospeed(&t), r.code);
      }
      // What a transfer does to the line: 8N1, then the settings as they were.
      LineControl line{8, PARITY_NONE, STOP_BITS_TWO, 0};
      ASSERT_EQ(DosDevIOCtl(nullptr, &line, IOCTL_SET_LINE_CONTROL, IOCTL_CAT_SERIAL, Handle()),
                0);
      ASSERT_EQ(SetDcb(GetDcb()), 0);
      EXPECT_EQ(KernelSpeedOf(fresh.Slave()), r.rate);
      DosClose(Handle());
      open_ = false;
    }
  }
  unsetenv("ZOVEVERU_COM2_RATE");
  // The text's rates are the nine still.
  EXPECT_EQ(Open("COM2 38400"), 1);
  EXPECT_STREQ(message, "illegal syntax in port characteristics");
}

TEST_F(TtyTest, ASecondOpenOfTheDeviceFails) {
  ASSERT_EQ(Open("COM2"), 0);
  PortContext first = context;
  setenv("ZOVEVERU_COM3", pty.SlavePath().c_str(), 1);
  for (const char* again : {"COM2", "COM3"}) {  // the same name, and another name for it
    SCOPED_TRACE(again);
    PortContext second{};
    char error[81] = {};
    uint16_t rc = ComOpen(error, sizeof error, again, &second);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 1);
    EXPECT_STREQ(error, COM_ERROR_OPEN);
  }
  context = first;
  PortSends("still mine");
  EXPECT_EQ(FarReceives(10), "still mine");
}

// The exclusive mode outlives a descriptor wherever the terminal stays open (here the master and
// the test's own slave descriptor): closing the port must clear it, or only root could open the
// terminal after us.
TEST_F(TtyTest, ClosingThePortClearsItsExclusiveMode) {
  int exclusive = -1;
  ASSERT_EQ(Open("COM2"), 0);
  ASSERT_EQ(ioctl(pty.Slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  ASSERT_EQ(DosClose(Handle()), 0);
  open_ = false;
  ASSERT_EQ(ioctl(pty.Slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

TEST_F(TtyTest, ADeviceLockedElsewhereDoesNotOpen) {
  // Another program that honours flock holds the terminal.
  int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  uint16_t rc = Open("COM2");
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, 1);
  EXPECT_STREQ(message, COM_ERROR_OPEN);
  close(other);
  EXPECT_EQ(Open("COM2"), 0) << "the lock went with its holder";
}

// Byte by byte, as a transfer reads, queued bytes are handed out without the driver; NULs
// queued last, with nothing after them yet, must not end up handed out either.
TEST_F(TtyTest, NulsAreStrippedUntilTheControlBlockSaysOtherwise) {
  ASSERT_EQ(Open("COM2 -tandem"), 0);
  for (size_t chunk : {size_t{1}, size_t{64}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    Feed(std::string("a\0b\0\0c!", 7));
    EXPECT_EQ(PortReceives(4, chunk), "abc!");
    FeedAndWait(std::string("d\0\0", 3));
    EXPECT_EQ(PortReceives(1, chunk), "d");
    uint8_t byte = 0;
    uint16_t n = 1;
    ComRead(&context, &byte, 1, &n);
    EXPECT_EQ(n, 0);
    Feed("e");
    EXPECT_EQ(PortReceives(1, chunk), "e");
  }

  DeviceControlBlock dcb = GetDcb();
  EXPECT_NE(dcb.flowReplace & DCB_FR_NUL_STRIP, 0);
  dcb.flowReplace = static_cast<uint8_t>(dcb.flowReplace & ~DCB_FR_NUL_STRIP);
  ASSERT_EQ(SetDcb(dcb), 0);
  for (size_t chunk : {size_t{1}, size_t{64}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    Feed(std::string("x\0y\0", 4));
    EXPECT_EQ(PortReceives(4, chunk), std::string("x\0y\0", 4));
  }
}

TEST_F(TtyTest, FlushInputDiscardsUnreadInputOnly) {
  ASSERT_EQ(Open("COM2 -tandem"), 0);
  // Unread input in two places: taken by the driver but not yet handed out, and still in the
  // terminal.
  FeedAndWait("abc");
  EXPECT_EQ(PortReceives(1), "a");
  FeedAndWait("def");
  // Output the far side has not read yet.
  PortSends("out");

  uint8_t command = 0;
  ASSERT_EQ(DosDevIOCtl(nullptr, &command, IOCTL_FLUSH_INPUT, IOCTL_CAT_GENERAL, Handle()), 0);
  Feed("new");
  EXPECT_EQ(PortReceives(3), "new");
  EXPECT_EQ(FarReceives(3), "out");
}

TEST_F(TtyTest, SettingsChangesFlushNothing) {
  struct Case {
    const char* name;
    std::function<uint16_t(uint16_t handle)> change;
  };
  const Case cases[] = {
      {"bit rate",
       [](uint16_t handle) {
         uint16_t rate = 9600;
         return DosDevIOCtl(nullptr, &rate, IOCTL_SET_BIT_RATE, IOCTL_CAT_SERIAL, handle);
       }},
      {"line control",
       [](uint16_t handle) {
         // Two stop bits: a pty refuses parity and sizes other than 8 bits.
         LineControl lc{8, PARITY_NONE, 2, 0};
         return DosDevIOCtl(nullptr, &lc, IOCTL_SET_LINE_CONTROL, IOCTL_CAT_SERIAL, handle);
       }},
      {"device control block",
       [](uint16_t handle) {
         DeviceControlBlock dcb = GetDcbOf(handle);
         dcb.xonChar = 'Q';
         return SetDcbOf(handle, dcb);
       }},
  };
  ASSERT_EQ(Open("COM2 -tandem"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedAndWait("ke");
    EXPECT_EQ(PortReceives(1), "k");
    FeedAndWait("ep");
    PortSends("sent");
    ASSERT_EQ(c.change(Handle()), 0);
    EXPECT_EQ(PortReceives(3), "eep");
    EXPECT_EQ(FarReceives(4), "sent");
  }
}

TEST_F(TtyTest, DeviceControlBlockRoundTrips) {
  ASSERT_EQ(Open("COM2"), 0);
  // Both use fields and bits termios has no place for: time-outs, the replacement characters,
  // the bits the system leaves alone.
  const DeviceControlBlock blocks[] = {
      {0x1234, 0xBEEF, 0x85, 0x6B, 0xFE, '?', '~', 'Q', 'R'},
      {0, 0xFFFF, 0x7A, 0xDC, 0x07, 0x00, 0xFF, 0x01, 0xFE},
  };
  for (const DeviceControlBlock& set : blocks) {
    ASSERT_EQ(SetDcb(set), 0);
    DeviceControlBlock got = GetDcb();
    EXPECT_EQ(std::memcmp(&got, &set, sizeof set), 0);
    termios t = pty.SlaveTermios();
    EXPECT_EQ(t.c_cc[VSTART], set.xonChar);
    EXPECT_EQ(t.c_cc[VSTOP], set.xoffChar);
  }
}

}  // namespace

namespace {

// The waits, on a terminal that gives the port a second descriptor to wait on in its reads, and on
// one that allows a single open, where the port polls instead.
class TtyWaitTest : public TtyTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !zvtest::kTestHooks) GTEST_SKIP() << "needs a build with ZOVEVERU_TEST_HOOKS";
    if (GetParam()) setenv("ZOVEVERU_ONE_OPEN", "1", 1);
  }
  ~TtyWaitTest() override { unsetenv("ZOVEVERU_ONE_OPEN"); }

  // A quarter of a long wait at 9600 bit/s: its empty reads, and how long they take in all.
  static constexpr int kReads = kReadsPerLongWait / 4;
  static double QuarterWaitSeconds() {
    return static_cast<double>(PlatReadSlice(9600)) * kReads / 1e9;
  }
  // How long kReads reads of a silent line take, each of them empty.
  double SilentReadsSeconds() {
    uint8_t byte = 0;
    uint16_t n = 0;
    auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      ComRead(&context, &byte, 1, &n);
      EXPECT_EQ(n, 0);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};
INSTANTIATE_TEST_SUITE_P(Opens, TtyWaitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& opens) {
                           return opens.param ? "OneOpen" : "TwoOpens";
                         });

// This process's descriptors of the terminal device `rdev`, or of the terminal at `path`.
int DescriptorsOf(dev_t rdev) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
      ++count;
  }
  return count;
}
int DescriptorsOf(const std::string& path) {
  struct stat terminal {};
  if (stat(path.c_str(), &terminal) != 0) return -1;
  return DescriptorsOf(terminal.st_rdev);
}

TEST_P(TtyWaitTest, TheWaitingDescriptorComesAndGoesWithThePort) {
  int before = DescriptorsOf(pty.SlavePath());
  ASSERT_EQ(Open("COM2 9600 -tandem"), 0);
  EXPECT_EQ(DescriptorsOf(pty.SlavePath()) - before, GetParam() ? 1 : 2);
  ASSERT_EQ(DosClose(Handle()), 0);
  open_ = false;
  EXPECT_EQ(DescriptorsOf(pty.SlavePath()), before);
}

// Empty reads cost their slices even when the device can no longer deliver anything: a far side
// that hangs up must not turn the transfer layer's waits into a spin that ends at once. The wait
// that finds it gone gives it back, and the wait goes on all the same.
TEST_P(TtyWaitTest, WaitsOnAHungUpDeviceLastAllTheSame) {
  struct stat terminal {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &terminal), 0);
  ASSERT_EQ(Open("COM2 9600 -tandem"), 0);
  const int before = DescriptorsOf(terminal.st_rdev);
  pty.CloseMaster();
  const double expected = QuarterWaitSeconds();
  auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    uint8_t byte = 0;
    uint16_t n = 0;
    ComRead(&context, &byte, 1, &n);
    ASSERT_EQ(n, 0);
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(took, 0.95 * expected);
  EXPECT_EQ(DescriptorsOf(terminal.st_rdev), before - (GetParam() ? 1 : 2));
}

// A failed write is the last the program does with the port: a device that has hung up for good
// is closed there and then, so its lock and exclusive mode go and a USB adapter plugged in again
// gets its old name back. The handle stays valid, and the slot is free again once closed.
TEST_P(TtyWaitTest, AWriteToAHungUpDeviceFailsAndGivesTheDeviceBack) {
  struct stat terminal {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &terminal), 0);
  ASSERT_EQ(Open("COM2 9600 -tandem"), 0);
  const int mine = GetParam() ? 1 : 2;
  const int before = DescriptorsOf(terminal.st_rdev);
  pty.CloseMaster();
  char error[81] = {};
  EXPECT_NE(ComWrite(&context, reinterpret_cast<const uint8_t*>("x"), 1, error, sizeof error), 0);
  EXPECT_STREQ(error, COM_ERROR_WRITE);
  EXPECT_EQ(DescriptorsOf(terminal.st_rdev), before - mine);
  uint8_t byte = 0;
  uint16_t n = 1;
  ComRead(&context, &byte, 1, &n);
  EXPECT_EQ(n, 0);
  EXPECT_NE(ComWrite(&context, reinterpret_cast<const uint8_t*>("y"), 1, error, sizeof error), 0);
  ASSERT_EQ(DosClose(Handle()), 0);
  open_ = false;
  Pty next;
  setenv("ZOVEVERU_COM2", next.SlavePath().c_str(), 1);
  EXPECT_EQ(Open("COM2"), 0) << message;
}

// On a silent line the empty reads pay their slices asleep, in sleeps that may each take a tenth
// of a second whatever they were asked: a quarter of a long wait lasts its time, neither spun
// through nor stretched to a sleep per read (which would take minutes), and input that comes
// during a wait ends it at once.
TEST_P(TtyWaitTest, WaitsOnASilentLineLastTheirTimeAndEndWhenInputComes) {
  ASSERT_EQ(Open("COM2 9600 -tandem"), 0);
  const double expected = QuarterWaitSeconds();
  auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  double took = SilentReadsSeconds();
  EXPECT_GE(took, 0.95 * expected);
  EXPECT_LE(took, 2 * expected);

  uint8_t byte = 0;
  uint16_t n = 0;
  std::thread far([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)!write(pty.Master(), "z", 1);
  });
  auto start = Clock::now();
  int reads = 0;
  for (n = 0; n == 0 && reads < static_cast<int>(kReadsPerLongWait); ++reads)
    ComRead(&context, &byte, 1, &n);
  took = seconds(start);
  far.join();
  ASSERT_EQ(n, 1) << "a whole long wait passed";
  EXPECT_EQ(byte, 'z');
  EXPECT_LT(took, 1.0) << "the byte came after 0.2 s; a long wait is 3 s";
}

// The waits follow the rate the line really runs at: a slow line's long wait outlasts its block
// even where the text asks for a fast rate.
TEST_P(TtyWaitTest, WaitsFollowTheLineRate) {
  setenv("ZOVEVERU_COM2_RATE", "1200", 1);
  ASSERT_EQ(Open("COM2 19200 -tandem"), 0);
  unsetenv("ZOVEVERU_COM2_RATE");
  const double expected = static_cast<double>(PlatReadSlice(1200)) * kReads / 1e9;
  ASSERT_GT(expected, 2 * QuarterWaitSeconds()) << "1200 bit/s has longer waits than 19200";
  EXPECT_GE(SilentReadsSeconds(), 0.95 * expected);
}

// Stripped NULs are no input: a line that brings nothing else is silent, and a wait on it lasts
// its time instead of starting afresh, and so running long, each time NULs come.
TEST_P(TtyWaitTest, AWaitThroughStrippedNulsLastsItsTime) {
  ASSERT_EQ(Open("COM2 9600 -tandem"), 0);
  ASSERT_NE(GetDcb().flowReplace & DCB_FR_NUL_STRIP, 0);
  const double expected = QuarterWaitSeconds();
  std::atomic<bool> waiting{true};
  std::thread far([&] {
    while (waiting) {
      (void)!write(pty.Master(), "\0\0", 2);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  auto start = Clock::now();
  uint16_t n = 0;
  int reads = 0;
  for (; reads < kReads && n == 0; ++reads) {
    uint8_t byte = 0;
    ComRead(&context, &byte, 1, &n);
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  waiting = false;
  far.join();
  EXPECT_EQ(n, 0) << "a NUL was handed out";
  EXPECT_GE(took, 0.95 * expected);
  EXPECT_LE(took, 1.5 * expected);
}

}  // namespace
