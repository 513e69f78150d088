// tests/e2e/agent_rig.h: one agent on its own null modem, run in a scratch directory of its
// own, for end-to-end transfer tests: the agent has end A's pty as COM1, the far side is end B
// (a pty the test drives, or a socket for a peer program), and its status lines are read from
// a mark the test sets before each request.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/e2e/xyframe.h"

namespace zvtest {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, sorted.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct AgentRig {
  // The agent's working directory is `root/cwd`, so that whatever it creates beside it shows in
  // `root`.
  ScratchDir root;
  std::filesystem::path cwd = root.Path() / "cwd";
  NullModem modem;
  std::unique_ptr<AgentProcess> agent;
  size_t mark = 0;

  explicit AgentRig(EndKind far = EndKind::Pty) : modem(EndKind::Pty, far) {
    std::filesystem::create_directory(cwd);
  }

  // Starts the agent in `cwd` through the shell, with `wrapper` (prlimit and the like) between
  // them, and waits for its banner.
  ::testing::AssertionResult Start(const std::vector<std::string>& args = {"COM1", "19200"},
                                   Env env = {}, const std::vector<std::string>& wrapper = {}) {
    env.push_back({"ZOVEVERU_COM1", modem.SlavePath(Side::A)});
    std::vector<std::string> argv{"-c", "cd \"$1\" || exit 96; shift; exec \"$@\"", "zv-agent",
                                  cwd.string()};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(AgentBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    agent = std::make_unique<AgentProcess>(argv, env, "/bin/sh");
    if (agent->WaitForOutput("READY\n\n")) {
      mark = agent->Stdout().size();
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no banner; " << State();
  }

  // Sends a request; the status lines that follow are counted from here.
  bool Request(const std::string& text) {
    mark = agent->Stdout().size();
    return agent->Send(text + '\x04');
  }
  std::string Output() const { return agent->Stdout().substr(mark); }
  std::vector<std::string> Lines() const { return StatusLines(Output()); }
  // Waits for a status line `text` after the mark.
  ::testing::AssertionResult WaitForLine(const std::string& text,
                                         Clock::duration timeout = kPatience) const {
    const std::string line = StatusLine(text);
    const size_t from = mark;
    if (agent->WaitForOutput(
            [&](const std::string& out) { return out.find(line, from) != std::string::npos; },
            timeout))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no line " << ::testing::PrintToString(text) << "; "
                                         << State();
  }
  // For failure messages: whether the agent still runs, and what it said.
  std::string State() const {
    std::optional<int> status = agent->Wait(Clock::duration::zero());
    return (status ? "the agent ended with status " + std::to_string(*status) : "the agent runs") +
           "; stdout after the mark: " + ::testing::PrintToString(Output()) +
           "; stderr: " + ::testing::PrintToString(agent->Stderr());
  }
  bool HasLine(const std::string& text) const {
    return Output().find(StatusLine(text)) != std::string::npos;
  }
  // The status lines after the mark up to and including the first `last`; bytes the loop echoes
  // after it are no part of them.
  std::vector<std::string> LinesThrough(const std::string& last) const {
    std::vector<std::string> lines = Lines();
    auto end = std::find(lines.begin(), lines.end(), last);
    if (end != lines.end()) lines.erase(end + 1, lines.end());
    return lines;
  }
};

// The agent's next block, or other byte, on the far side; empty once the agent has written the
// status line `end` with nothing more on the line (or after kPatience).
inline std::string NextFromAgent(const AgentRig& rig, FarReader& reader, const std::string& end) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    std::string got = reader.NextBlock(std::chrono::milliseconds(20));
    if (!got.empty()) return got;
    if (rig.HasLine(end)) return reader.NextBlock(Clock::duration::zero());
    if (Clock::now() >= deadline) return {};
  }
}

// What the test, as the receiver of an upload, took: the data of every block in order, YMODEM's
// block 0 first.
struct Upload {
  std::vector<std::string> blocks;
  bool complete = false;  // EOT acknowledged, and with YMODEM the end of the batch taken
};

// Plays the receiver of an upload in CRC mode: asks with C, acknowledges every good block and
// refuses a bad one, and with YMODEM asks again after block 0 and after EOT. `afterBlock` runs
// once a block has been acknowledged, with the count so far. Ends when the agent does.
inline Upload ReceiveUpload(const AgentRig& rig, TestEnd& far, FarReader& reader, bool ymodem,
                            const std::function<void(size_t)>& afterBlock = {}) {
  const std::string end = "XY send: END";
  Upload upload;
  bool fileDone = false;
  far.Write("C");
  for (;;) {
    std::string got = NextFromAgent(rig, reader, end);
    if (got.empty()) return upload;
    if (got[0] == kEot) {
      far.Write(std::string(1, kAck));
      if (!ymodem) {
        upload.complete = true;
        return upload;
      }
      fileDone = true;
      far.Write("C");
      continue;
    }
    std::string data = BlockData(got);
    if (data.empty()) {
      far.Write(std::string(1, kNak));
      continue;
    }
    far.Write(std::string(1, kAck));
    if (fileDone) {
      upload.complete = data[0] == '\0';
      return upload;
    }
    upload.blocks.push_back(data);
    if (ymodem && upload.blocks.size() == 1) far.Write("C");
    if (afterBlock) afterBlock(upload.blocks.size());
  }
}

// Plays the sender of a download: waits for the agent's C, sends each frame and needs its ACK
// (after YMODEM's block 0 also the next C), then EOT, and EOT again on the NAK. False as soon as
// the agent answers anything else or stops answering.
inline bool SendDownload(const AgentRig& rig, TestEnd& far, FarReader& reader,
                         const std::vector<std::string>& frames, bool ymodem) {
  const std::string end = "XY receive: END";
  const std::string ack(1, kAck);
  if (NextFromAgent(rig, reader, end) != "C") return false;
  for (size_t i = 0; i < frames.size(); ++i) {
    far.Write(frames[i]);
    if (NextFromAgent(rig, reader, end) != ack) return false;
    if (ymodem && i == 0 && NextFromAgent(rig, reader, end) != "C") return false;
  }
  // A receiver that took every block asks for the EOT again with a NAK, and acknowledges the
  // second; its END line follows that ACK so closely that it may well come first, so here only
  // the ACK counts.
  far.Write(std::string(1, kEot));
  if (NextFromAgent(rig, reader, end) != std::string(1, kNak)) return false;
  far.Write(std::string(1, kEot));
  return reader.Next(1) == ack;
}

}  // namespace zvtest
