// The port's life around the agent, through the real binary: an idle agent sleeps; a port whose
// far side goes away (a pty's other side closed, as a USB adapter unplugged) costs no more than a
// live idle one, whether the agent is idle, in an upload, in a download or in the hold, and the
// hold gives the dead device back; and every way of ending the agent that can be caught gives
// the port back to the next agent of an ordinary user.
//
// Costs are counted, not timed: the agent's sleeps (voluntary context switches, each one a
// wake-up) and its CPU time over the same two seconds as a live idle agent beside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_rig.h"

namespace {

using namespace zvtest;

constexpr auto kWindow = std::chrono::seconds(2);
// A hung-up agent may wake once a second (the hold looks at its input once a second, a transfer
// that lost its line pays its waits in second-long sleeps); a spinning one wakes hundreds of times.
constexpr long kWakeMargin = 6;
constexpr double kCpuMargin = 0.02;  // seconds over the window: 1 % of a core
// An idle agent sleeps until something comes; a few wake-ups allow for nothing but chance.
constexpr long kIdleWakeups = 3;

const std::string kWriteFailed = "ZOVEVERU ERROR: failed to write characters to serial port\r\n";

struct Costs {
  long wakeups = 0;
  double cpu = 0;
};

Costs CostsSoFar(const ChildProcess& agent) {
  return {agent.StatusKiB("voluntary_ctxt_switches:"), agent.CpuSoFar()};
}

// What each agent cost over the same window.
std::vector<Costs> Measure(const std::vector<const ChildProcess*>& agents) {
  std::vector<Costs> before;
  for (const ChildProcess* a : agents) before.push_back(CostsSoFar(*a));
  std::this_thread::sleep_for(kWindow);
  std::vector<Costs> spent;
  for (size_t i = 0; i < agents.size(); ++i) {
    Costs after = CostsSoFar(*agents[i]);
    EXPECT_GE(before[i].wakeups, 0);
    EXPECT_GE(after.cpu, 0.0);
    spent.push_back({after.wakeups - before[i].wakeups, after.cpu - before[i].cpu});
  }
  return spent;
}

// The hung-up agent against the live idle one beside it.
void ExpectNoBusier(const ChildProcess& hungUp, const ChildProcess& live, const char* state) {
  SCOPED_TRACE(state);
  std::vector<Costs> c = Measure({&hungUp, &live});
  EXPECT_LE(c[0].wakeups, c[1].wakeups + kWakeMargin) << "live idle: " << c[1].wakeups;
  EXPECT_LE(c[0].cpu, c[1].cpu + kCpuMargin) << "live idle: " << c[1].cpu;
  EXPECT_LE(c[1].wakeups, kIdleWakeups) << "the live idle agent";
}

// The agent's descriptors of the character device `rdev`.
int DescriptorsOf(pid_t pid, dev_t rdev) {
  int count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) ++count;
  }
  return count;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_rdev;
}

// ---- Idle --------------------------------------------------------------------------------------

// No periodic wake-up, before and after the host closes the agent's input (whose end polls ready
// for ever), and the first byte after a long sleep still comes through at once.
TEST(Idle, TheAgentSleepsUntilSomethingComes) {
  AgentRig rig;
  ASSERT_TRUE(rig.Start());
  TestEnd& far = rig.modem.Use(Side::B);
  for (bool inputClosed : {false, true}) {
    SCOPED_TRACE(inputClosed ? "input closed" : "input open");
    if (inputClosed) rig.agent->CloseInput();
    std::vector<Costs> c = Measure({rig.agent.get()});
    EXPECT_LE(c[0].wakeups, kIdleWakeups);
    EXPECT_LE(c[0].cpu, kCpuMargin);
    const std::string probe = inputClosed ? "<after the end>" : "<while open>";
    ASSERT_TRUE(far.Write(probe));
    ASSERT_TRUE(rig.agent->WaitForOutput(probe));
    if (!inputClosed) {
      ASSERT_TRUE(rig.Request("T answer"));
      ASSERT_TRUE(far.WaitFor("answer"));
    }
  }
  EXPECT_TRUE(rig.agent->Alive());
}

// ---- The device goes away ----------------------------------------------------------------------

TEST(DeviceGone, IdleAndThenTheHold) {
  AgentRig live;
  ASSERT_TRUE(live.Start());
  AgentRig rig;
  ASSERT_TRUE(rig.Start());
  const dev_t device = DeviceOf(rig.modem.SlavePath(Side::A));
  ASSERT_GE(DescriptorsOf(rig.agent->Pid(), device), 1);
  rig.modem.HangUp(Side::A);
  ExpectNoBusier(*rig.agent, *live.agent, "idle");
  // Seen gone while idle, it is given back before any request: what the host is told waits for
  // the next write.
  EXPECT_EQ(DescriptorsOf(rig.agent->Pid(), device), 0) << "the idle agent keeps the dead device";

  // The next write is the failed one, and the hold still holds nothing of the device.
  ASSERT_TRUE(rig.Request("T lost"));
  ASSERT_TRUE(rig.agent->WaitForStderr(kWriteFailed)) << rig.State();
  EXPECT_EQ(rig.agent->Stderr(), kWriteFailed);
  EXPECT_EQ(rig.Output(), "");
  ExpectNoBusier(*rig.agent, *live.agent, "hold");
  EXPECT_EQ(DescriptorsOf(rig.agent->Pid(), device), 0) << "the hold keeps the dead device";
  ASSERT_TRUE(rig.Request("T still held"));  // read and discarded
  EXPECT_TRUE(rig.agent->Alive());
}

TEST(DeviceGone, DuringAnUpload) {
  AgentRig live;
  ASSERT_TRUE(live.Start());
  AgentRig rig;
  // The start wait is 20 long waits: a fifth of a minute instead of a minute.
  ASSERT_TRUE(rig.Start({"COM1", "19200"}, {{"ZOVEVERU_TIME_SCALE", "0.2"}}));
  WriteFile(rig.cwd / "f.bin", Pattern(3000, 1));
  ASSERT_TRUE(rig.Request("UX f.bin"));
  ASSERT_TRUE(rig.WaitForLine("XY send: Waiting for remote"));
  rig.modem.HangUp(Side::A);
  ExpectNoBusier(*rig.agent, *live.agent, "upload");

  // The transfer ends with its failure lines and END; the next write is the failed one.
  ASSERT_TRUE(rig.WaitForLine("XY send: END"));
  std::vector<std::string> lines = rig.LinesThrough("XY send: END");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "XYERROR: Startup not acknowledged"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "XY send: Transfer failed"), lines.end());
  EXPECT_EQ(rig.agent->Stderr(), "");
  ASSERT_TRUE(rig.Request("T lost"));
  ASSERT_TRUE(rig.agent->WaitForStderr(kWriteFailed)) << rig.State();
  EXPECT_TRUE(rig.agent->Alive());
}

TEST(DeviceGone, DuringADownload) {
  AgentRig live;
  ASSERT_TRUE(live.Start());
  AgentRig rig;
  ASSERT_TRUE(rig.Start());
  TestEnd& far = rig.modem.Use(Side::B);
  ASSERT_TRUE(rig.Request("DX g.bin"));
  ASSERT_TRUE(far.WaitFor("C"));
  rig.modem.HangUp(Side::A);
  ExpectNoBusier(*rig.agent, *live.agent, "download");
  // The receiver's next request for the block is the failed write, and the hold follows.
  ASSERT_TRUE(rig.agent->WaitForStderr(kWriteFailed)) << rig.State();
  EXPECT_TRUE(rig.agent->Alive());
}

// ---- The ends of the agent ---------------------------------------------------------------------

// A host that hands down a signal ignored (nohup, a shell's background job) keeps it ignored; a
// SIGPIPE handed down ignored still ends the agent (HostGone tests that).
TEST(HandedDown, AnIgnoredSignalStaysIgnored) {
  AgentRig rig;
  ASSERT_TRUE(rig.Start({"COM1"}, {}, {"/bin/sh", "-c", "trap '' HUP INT; exec \"$@\"", "sh"}));
  TestEnd& far = rig.modem.Use(Side::B);
  for (int signal : {SIGHUP, SIGINT}) ASSERT_EQ(kill(rig.agent->Pid(), signal), 0);
  ASSERT_TRUE(rig.Request("T still here"));
  EXPECT_TRUE(far.WaitFor("still here"));
  ASSERT_EQ(kill(rig.agent->Pid(), SIGTERM), 0);
  EXPECT_EQ(rig.agent->Wait(), 128 + SIGTERM);
}

// An ordinary user to run the agents as. Root opens a terminal in exclusive mode all the same,
// so an agent run as root would never show a port left locked. As root, that is the system user
// zvtest: made here where there is none, and then removed again when the object goes, however the
// test ended; a zvtest that was there before is left as it was.
class OrdinaryUser {
 public:
  OrdinaryUser() {
    if (geteuid() != 0) {
      uid = geteuid();
      gid = getegid();
      return;
    }
    if (access(kSetpriv, X_OK) != 0) {
      skip = "no setpriv to run the agent as an ordinary user";
      return;
    }
    if (getpwnam(kName) == nullptr) {
      made_ = std::system("useradd --system --no-create-home --home-dir /nonexistent "
                          "--shell /usr/sbin/nologin zvtest >/dev/null 2>&1") == 0;
    }
    const passwd* user = getpwnam(kName);
    if (user == nullptr) {
      skip = "no ordinary user: useradd zvtest failed";
      return;
    }
    uid = user->pw_uid;
    gid = user->pw_gid;
    prefix = {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
              "--clear-groups", "--"};
  }
  ~OrdinaryUser() {
    // Every agent this test ran as the user has been ended by now. Another run's agent as zvtest
    // (a parallel suite on this machine) keeps userdel from removing it; that is no failure here.
    if (made_ && std::system("userdel zvtest >/dev/null 2>&1") != 0)
      std::fprintf(stderr, "note: the system user zvtest this test made is still there\n");
  }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

  std::string skip;                 // why there is none
  std::vector<std::string> prefix;  // what runs a program as the user
  uid_t uid = 0;
  gid_t gid = 0;

 private:
  static constexpr const char* kName = "zvtest";
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  bool made_ = false;  // by this object, which removes it again
};

class AgentEnds : public testing::Test {
 protected:
  void SetUp() override {
    if (!user_.skip.empty()) GTEST_SKIP() << user_.skip;
    // The pty is the user's, as a serial port is to its group; the agents run in a directory
    // they cannot write, with no core limit, so SIGQUIT leaves no core behind.
    ASSERT_EQ(chown(modem_.SlavePath(Side::A).c_str(), user_.uid, user_.gid), 0);
    rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  }

  Env PortEnv() const { return {{"ZOVEVERU_COM1", modem_.SlavePath(Side::A)}}; }
  std::vector<std::string> AgentCommand() const {
    std::vector<std::string> argv = user_.prefix;
    argv.push_back(AgentBinary());
    argv.push_back("COM1");
    return argv;
  }
  std::unique_ptr<AgentProcess> StartAgent() {
    std::vector<std::string> argv = AgentCommand();
    std::string binary = argv.front();
    argv.erase(argv.begin());
    return std::make_unique<AgentProcess>(argv, PortEnv(), binary, dir_.Path().string());
  }
  // The agent has the port: its banner, and a text it sends reaches the far side.
  void ExpectThePort(AgentProcess& agent, const std::string& text) {
    ASSERT_TRUE(agent.WaitForOutput("READY\n\n")) << agent.Stderr();
    ASSERT_TRUE(agent.Send("T " + text + "\x04"));
    EXPECT_TRUE(far_.WaitFor(text));
  }

  OrdinaryUser user_;
  NullModem modem_;
  TestEnd& far_ = modem_.Use(Side::B);
  ScratchDir dir_;
};

TEST_F(AgentEnds, EachEndGivesThePortBackAndALiveAgentKeepsIt) {
  // Ended by a signal: each agent dies of it, and the next one opens the port.
  int n = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    std::unique_ptr<AgentProcess> agent = StartAgent();
    ExpectThePort(*agent, "<signal " + std::to_string(++n) + ">");
    if (n == 1) {
      // A second agent while the first is alive is refused, and the first keeps the port.
      std::unique_ptr<AgentProcess> second = StartAgent();
      EXPECT_TRUE(second->WaitForStderr("ZOVEVERU ERROR: failed to open serial port\r\n"));
      EXPECT_EQ(second->Stdout(), "");
      ASSERT_TRUE(agent->Send("T <first still>\x04"));
      EXPECT_TRUE(far_.WaitFor("<first still>"));
    }
    ASSERT_EQ(kill(agent->Pid(), signal), 0);
    EXPECT_EQ(agent->Wait(), 128 + signal);
  }

  {
    SCOPED_TRACE("its parent killed");
    OrphanedAgent orphan(AgentCommand(), PortEnv(), dir_.Path().string());
    ExpectThePort(orphan.Parent(), "<parent>");
    std::optional<int> status = orphan.KillParent();
    ASSERT_TRUE(status) << "the agent outlived its parent";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
  }

  {
    SCOPED_TRACE("nobody reads its output");
    UnreadAgent agent(AgentCommand(), PortEnv(), dir_.Path().string());
    ASSERT_TRUE(agent.TakeBannerAndStopReading());
    ASSERT_TRUE(far_.Write("unread"));  // the next echo has nobody to read it
    EXPECT_EQ(agent.Wait(), 128 + SIGPIPE);
  }

  std::unique_ptr<AgentProcess> last = StartAgent();
  ExpectThePort(*last, "<last>");
}

}  // namespace
