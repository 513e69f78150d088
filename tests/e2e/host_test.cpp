// The agent as a long-running child of its host, through the real binary: hundreds of requests
// of every kind in one run with flat memory, a host that closes the agent's input in the middle
// of things, and a host that goes away without ending the agent. The test plays the far side on
// end B itself: lrzsz's start-up and its second-long pauses around EOT would be most of a load
// run's time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_rig.h"

namespace {

using namespace zvtest;

// The data of an upload's blocks as the file: XMODEM keeps the sender's SUB fill, YMODEM cuts to
// the size in block 0.
std::string UploadedFile(const Upload& upload, bool ymodem) {
  std::string data;
  for (size_t i = ymodem ? 1 : 0; i < upload.blocks.size(); ++i) data += upload.blocks[i];
  if (ymodem && !upload.blocks.empty()) {
    const std::string& zero = upload.blocks[0];
    data.resize(std::stoul(zero.substr(zero.find('\0') + 1)));
  }
  return data;
}

std::string Padded(std::string data, size_t block) {
  if (data.size() % block != 0) data.resize(data.size() + block - data.size() % block, kSub);
  return data;
}

// The frames a sender sends for `content`: YMODEM's block 0 with `name` and the size, then 1K
// blocks and 128-byte blocks for the rest; XMODEM in 128-byte blocks.
std::vector<std::string> SenderFrames(const std::string& content, bool ymodem,
                                      const std::string& name) {
  std::vector<std::string> frames;
  if (ymodem)
    frames.push_back(BlockZero(name + std::string(1, '\0') + std::to_string(content.size())));
  const std::string padded = Padded(content, 128);
  int number = 1;
  for (size_t at = 0; at < padded.size(); ++number) {
    size_t length = ymodem && padded.size() - at >= 1024 ? 1024 : 128;
    frames.push_back(Frame(number, padded.substr(at, length)));
    at += length;
  }
  return frames;
}

struct Memory {
  long rssKb = -1;
  long hwmKb = -1;
};

Memory MemoryOf(const ChildProcess& agent) {
  return {agent.StatusKiB("VmRSS:"), agent.StatusKiB("VmHWM:")};
}

TEST(Load, HundredsOfMixedRequestsInOneRunWithFlatMemory) {
  AgentRig rig;
  Env env;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer holds freed memory back in a quarantine, which would grow with every file a
  // transfer opens and closes; without it, memory a run frees is reused as it is in a plain one.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  env.push_back({"ASAN_OPTIONS", std::string(inherited != nullptr ? inherited : "") +
                                     ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
#endif
  ASSERT_TRUE(rig.Start({"COM1", "19200"}, env));
  TestEnd& far = rig.modem.Use(Side::B);
  FarReader reader(far);

  int requests = 0;
  auto round = [&](int i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // A text, and the port's echo after it.
    const std::string text = "text " + std::to_string(i);
    ASSERT_TRUE(rig.Request("T " + text));
    ++requests;
    EXPECT_EQ(reader.Next(text.size()), text);
    const std::string echo = "<echo " + std::to_string(i) + ">";
    ASSERT_TRUE(far.Write(echo));
    ASSERT_TRUE(rig.agent->WaitForOutput([&](const std::string& out) {
      return out.find(echo, rig.mark) != std::string::npos;
    }));

    // An upload, of every protocol and of sizes from nothing to a few kilobytes.
    const char upLetter = "X1Y"[i % 3];
    const bool upBatch = upLetter == 'Y';
    const std::string upContent =
        Pattern(static_cast<size_t>(i * 337 % 3000), static_cast<unsigned>(i));
    WriteFile(rig.cwd / "up.bin", upContent);
    ASSERT_TRUE(rig.Request(std::string("U") + upLetter + " up.bin"));
    ++requests;
    ASSERT_TRUE(rig.WaitForLine("XY send: Waiting for remote"));
    Upload up = ReceiveUpload(rig, far, reader, upBatch);
    ASSERT_TRUE(rig.WaitForLine("XY send: END"));
    EXPECT_TRUE(up.complete);
    EXPECT_EQ(UploadedFile(up, upBatch), upBatch ? upContent : Padded(upContent, 128));
    EXPECT_EQ(rig.Lines().end()[-2],
              upBatch ? "XY send: Batch transfer complete" : "XY send: Transfer complete");

    // A download, either protocol.
    const bool downBatch = i % 2 == 1;
    const std::string downContent =
        Pattern(static_cast<size_t>(i * 211 % 2500 + 1), static_cast<unsigned>(i + 100));
    ASSERT_TRUE(rig.Request(downBatch ? "DY" : "DX dn.bin"));
    ++requests;
    EXPECT_TRUE(SendDownload(rig, far, reader, SenderFrames(downContent, downBatch, "dn.bin"),
                             downBatch));
    ASSERT_TRUE(rig.WaitForLine("XY receive: END"));
    EXPECT_EQ(rig.Lines().end()[-2], "XY receive: Transfer complete");
    EXPECT_EQ(ReadFile(rig.cwd / "dn.bin"), downBatch ? downContent : Padded(downContent, 128));

    // Requests that are refused.
    struct Refused {
      const char* request;
      const char* line;
    };
    const Refused refused[] = {{"", "ZOVEVERU ERROR: Invalid command"},
                               {"Q?", "ZOVEVERU ERROR: Invalid command"},
                               {"DZ up.bin", "XYERROR: Invalid command line"},
                               {"U2 up.bin", "XYERROR: Invalid command line"}};
    const Refused& r = refused[i % 4];
    ASSERT_TRUE(rig.Request(r.request));
    ++requests;
    ASSERT_TRUE(rig.WaitForLine(r.line));
    EXPECT_EQ(rig.Output(), StatusLine(r.line));
  };

  // Every kind of request has run by the end of round 6; what the agent holds after that is
  // its working set.
  for (int i = 0; i < 6 && !HasFatalFailure(); ++i) round(i);
  const Memory warm = MemoryOf(*rig.agent);
  for (int i = 6; i < 56 && !HasFatalFailure(); ++i) round(i);
  const Memory last = MemoryOf(*rig.agent);
  EXPECT_GE(requests, 200);
  ASSERT_GT(warm.rssKb, 0);
  EXPECT_LE(last.rssKb, warm.rssKb) << "resident memory grew from " << warm.rssKb << " kB";
  EXPECT_LE(last.hwmKb, warm.hwmKb) << "peak memory grew from " << warm.hwmKb << " kB";
  EXPECT_EQ(reader.Pending(), "") << "nothing else went out on the line";
  EXPECT_EQ(rig.agent->Stderr(), "");
}

// ---- The host closes the agent's input ---------------------------------------------------------

TEST(HostInput, ClosedInTheMiddleOfARequest) {
  AgentRig rig;
  ASSERT_TRUE(rig.Start());
  TestEnd& far = rig.modem.Use(Side::B);
  ASSERT_TRUE(rig.agent->Send("T never sent"));
  rig.agent->CloseInput();
  // The request has no end, so it is never carried out; the echo goes on. Two rounds, so that
  // the second echo comes from a pass that began after the end of input was seen.
  for (const std::string probe : {"one", "two"}) {
    ASSERT_TRUE(far.Write(probe));
    ASSERT_TRUE(rig.agent->WaitForOutput(probe));
  }
  EXPECT_EQ(rig.agent->Stdout(), "READY\n\nonetwo");
  EXPECT_EQ(far.Received(), "");
  EXPECT_TRUE(rig.agent->Alive());
}

TEST(HostInput, ClosedDuringATransfer) {
  // The transfer runs to its end, the complete request queued behind it is carried out, the
  // unfinished one after that is not, and the echo goes on.
  for (const char* letter : {"U", "D"}) {
    SCOPED_TRACE(letter);
    AgentRig rig;
    ASSERT_TRUE(rig.Start());
    TestEnd& far = rig.modem.Use(Side::B);
    FarReader reader(far);
    const std::string content = Pattern(2000, 3);
    WriteFile(rig.cwd / "f.bin", content);
    ASSERT_TRUE(rig.agent->Send(std::string(letter) + "X f.bin\x04T after\x04T unfinished"));
    rig.agent->CloseInput();
    if (letter[0] == 'U') {
      ASSERT_TRUE(rig.WaitForLine("XY send: Waiting for remote"));
      Upload up = ReceiveUpload(rig, far, reader, false);
      EXPECT_TRUE(up.complete);
      EXPECT_EQ(UploadedFile(up, false), Padded(content, 128));
    } else {
      EXPECT_TRUE(SendDownload(rig, far, reader, SenderFrames(content, false, ""), false));
      ASSERT_TRUE(rig.WaitForLine("XY receive: END"));
      EXPECT_EQ(ReadFile(rig.cwd / "f.bin"), Padded(content, 128));
    }
    EXPECT_EQ(reader.Next(5), "after");
    for (const std::string probe : {"<one>", "<two>"}) {
      ASSERT_TRUE(far.Write(probe));
      ASSERT_TRUE(rig.agent->WaitForOutput(probe));
    }
    EXPECT_EQ(reader.Pending(), "") << "the unfinished request went out";
    EXPECT_TRUE(rig.agent->Alive());
  }
}

// ---- The host goes away ------------------------------------------------------------------------

TEST(HostGone, TheAgentEndsWithItsParent) {
  NullModem modem;
  TestEnd& far = modem.Use(Side::B);
  ScratchDir dir;
  const Env env{{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}};
  OrphanedAgent orphan({AgentBinary(), "COM1"}, env, dir.Path().string());
  ASSERT_TRUE(orphan.Parent().WaitForOutput("READY\n\n"));
  ASSERT_TRUE(orphan.Parent().Send("T alive\x04"));
  ASSERT_TRUE(far.WaitFor("alive"));
  std::optional<int> status = orphan.KillParent();
  ASSERT_TRUE(status) << "the agent outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;

  // The port is free again.
  AgentProcess next({"COM1"}, env);
  ASSERT_TRUE(next.WaitForOutput("READY\n\n")) << next.Stderr();
  ASSERT_TRUE(next.Send("T mine\x04"));
  EXPECT_TRUE(far.WaitFor("alivemine"));
}

TEST(HostGone, AgentDiesWhenNobodyReadsItsOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  // A host may hand its child SIGPIPE ignored; the agent puts the default back.
  const Case cases[] = {
      {"SIGPIPE at its default", {AgentBinary(), "COM1"}},
      {"SIGPIPE ignored by the host",
       {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" COM1", AgentBinary()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NullModem modem;
    TestEnd& far = modem.Use(Side::B);
    UnreadAgent agent(c.argv, {{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}});
    ASSERT_TRUE(agent.TakeBannerAndStopReading());
    // The port goes on sending; the next echo has nobody to read it.
    ASSERT_TRUE(far.Write("unread"));
    EXPECT_EQ(agent.Wait(), 128 + SIGPIPE);
  }
}

}  // namespace
