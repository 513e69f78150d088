// YMODEM block 0 from a hostile sender, through the real binary: the test is the sender on end
// B, with correctly framed blocks, and the agent downloads in a scratch directory of its own.
// The sender chooses the name, so it must never choose where the file goes: the file lands in
// the agent's directory under the last component of the name, or nowhere, and the status line
// that refuses it cannot be used to forge lines of the host's stream. The size only ever cuts
// the file; a size that makes no sense writes every block whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/agent_rig.h"

namespace {

using namespace zvtest;
namespace fs = std::filesystem;

struct Case {
  const char* label;
  // Block 0's data; "{root}" stands for the directory the agent's directory is in.
  std::string block0;
  // The file that must appear in the agent's directory; empty when the name is refused.
  std::string file;
  // The refusal's name as the status line shows it.
  std::string shown = {};
  // For an accepted name: the file's bytes, if not all that was sent.
  std::optional<size_t> size = {};
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Data blocks of both sizes: 128, 1024, then 128 bytes.
const std::string kData = Pattern(1280, 5);
std::vector<std::string> Frames(const std::string& block0) {
  return {BlockZero(block0), Frame(1, kData.substr(0, 128)), Frame(2, kData.substr(128, 1024)),
          Frame(3, kData.substr(1152))};
}

void Download(const Case& c) {
  SCOPED_TRACE(c.label);
  AgentRig rig;
  ASSERT_TRUE(rig.Start());
  const fs::path elsewhere = rig.root.Path() / "abs";
  fs::create_directory(elsewhere);
  TestEnd& far = rig.modem.Use(Side::B);
  FarReader reader(far);

  ASSERT_TRUE(rig.Request("DY"));
  const std::string block0 = Replace(c.block0, "{root}", rig.root.Path().string());
  const bool sent = SendDownload(rig, far, reader, Frames(block0), true);
  ASSERT_TRUE(rig.WaitForLine("XY receive: END"));
  const std::vector<std::string> lines = rig.Lines();

  if (c.file.empty()) {
    EXPECT_FALSE(sent) << "the agent asked for data after refusing the name";
    EXPECT_EQ(lines, (std::vector<std::string>{"XY receive: Waiting for remote",
                                               "XY receive: Packet 0",
                                               "XYERROR: Unable to open " + c.shown,
                                               "XY receive: END"}));
    EXPECT_EQ(Names(rig.cwd), std::vector<std::string>{});
  } else {
    EXPECT_TRUE(sent);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "XY receive: File " + c.file);
    EXPECT_EQ(lines.end()[-2], "XY receive: Transfer complete");
    EXPECT_EQ(Names(rig.cwd), std::vector<std::string>{c.file});
    EXPECT_EQ(ReadFile(rig.cwd / c.file), kData.substr(0, c.size.value_or(kData.size())));
  }
  // Nothing beside the agent's directory, and nothing where an absolute name pointed.
  EXPECT_EQ(Names(rig.root.Path()), (std::vector<std::string>{"abs", "cwd"}));
  EXPECT_EQ(Names(elsewhere), std::vector<std::string>{});

  ASSERT_TRUE(rig.Request("T next"));
  EXPECT_TRUE(far.WaitFor("next"));
  EXPECT_TRUE(rig.agent->Alive());
}

// Block 0's data as a sender writes it: the name, its NUL, the size.
std::string NameAndSize(const std::string& name, const std::string& size = "1280") {
  return name + std::string(1, '\0') + size;
}

TEST(HostileBlockZero, Names) {
  const std::string n79(79, 'n');
  const std::string n80(80, 'n');
  const std::string n127(127, 'n');
  const std::string longDir = std::string(78, 'd') + "/x";  // 80 bytes, the last component short
  const Case cases[] = {
      {"a plain name", NameAndSize("plain.txt"), "plain.txt"},
      {"up and out", NameAndSize("../escape.txt"), "escape.txt"},
      {"absolute path", NameAndSize("{root}/abs/abs.txt"), "abs.txt"},
      {"backslashes", NameAndSize("dir\\sub\\win.txt"), "win.txt"},
      {"a drive and backslashes", NameAndSize("C:\\temp\\..\\drive.txt"), "drive.txt"},
      {"both separators", NameAndSize("a/b\\c/mixed.txt"), "mixed.txt"},
      {"UTF-8", NameAndSize("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt"},
      {"79 bytes", NameAndSize(n79), n79},
      {"ends in a slash", NameAndSize("sub/"), "", "sub/"},
      {"ends in a backslash", NameAndSize("sub\\"), "", "sub\\"},
      {"a lone slash", NameAndSize("/"), "", "/"},
      {"dot", NameAndSize("."), "", "."},
      {"dot dot", NameAndSize(".."), "", ".."},
      {"ends in dot dot", NameAndSize("a/.."), "", "a/.."},
      {"ends in backslash dot", NameAndSize("a\\."), "", "a\\."},
      {"a control byte", NameAndSize("bell\x07.txt"), "", "bell?.txt"},
      {"DEL", NameAndSize("del\x7f"), "", "del?"},
      {"a tab", NameAndSize("tab\tname"), "", "tab?name"},
      // A sender that tries to forge a line of the host's stream gets one line, defused.
      {"a forged status line",
       NameAndSize(std::string("x\n\r\0", 4) + "XY receive: Transfer complete"), "", "x??"},
      {"CR LF inside", NameAndSize("x\r\nXY receive: Transfer complete"), "",
       "x??XY receive: Transfer complete"},
      {"80 bytes", NameAndSize(n80), "", n79},
      {"80 bytes, the last component short", NameAndSize(longDir), "", longDir.substr(0, 79)},
      {"127 bytes and the terminator", n127, "", n79},
      {"no terminator in the block", std::string(128, 'n'), "", n79},
  };
  for (const Case& c : cases) Download(c);
}

TEST(HostileBlockZero, Sizes) {
  const Case cases[] = {
      {"a size inside the 1K block", NameAndSize("s.bin", "1000"), "s.bin", {}, 1000},
      {"a size that ends a block", NameAndSize("s.bin", "128"), "s.bin", {}, 128},
      {"zero", NameAndSize("s.bin", "0"), "s.bin", {}, 0},
      {"more than was sent", NameAndSize("s.bin", "5000"), "s.bin"},
      {"no size", NameAndSize("s.bin", ""), "s.bin"},
      {"digits to the end of the block", NameAndSize("s.bin", std::string(122, '7')), "s.bin"},
      {"negative", NameAndSize("s.bin", "-5"), "s.bin"},
      {"the largest 32-bit value", NameAndSize("s.bin", "2147483647"), "s.bin"},
      {"just past 32 bits, signed", NameAndSize("s.bin", "2147483648"), "s.bin"},
      // Cut to 32 or 64 bits, these would read as 100.
      {"2^32 + 100", NameAndSize("s.bin", "4294967396"), "s.bin"},
      {"2^64 + 100", NameAndSize("s.bin", "18446744073709551716"), "s.bin"},
      {"leading spaces and tabs", NameAndSize("s.bin", " \t 1000"), "s.bin", {}, 1000},
      {"a plus sign", NameAndSize("s.bin", "+1000"), "s.bin", {}, 1000},
      {"leading junk", NameAndSize("s.bin", "x1000"), "s.bin"},
      {"time and mode after it", NameAndSize("s.bin", "1000 14350714331 100644"), "s.bin", {},
       1000},
      {"trailing junk", NameAndSize("s.bin", "1000abc"), "s.bin", {}, 1000},
  };
  for (const Case& c : cases) Download(c);
}

}  // namespace
