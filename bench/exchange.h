// bench/exchange.h: the exchanges the benchmark measures: who sends, who receives, on which end of
// the null modem, and what each side runs.
//
// An exchange is one file moved once, by the agent against an lrzsz program or by lrzsz against
// itself with the same framing. End A is the agent's place, a pty; the program against it is on
// end B, a socket. An lrzsz pair sits on two socket ends, or with one program on a pty end A in
// the agent's place. The list is fixed and its order is the report's: every phase that takes
// "every exchange" runs them in this order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zvbench {

enum class Kind { AgentSends, AgentReceives, LrzszPair };

// Where an lrzsz pair sits on a pty end, as the agent does, rather than a socket end. A pty adds
// the kernel's hand-over between master and slave to every reply, so a pair placed like the agent
// is the fair reference for the agent's own turns on a fast line.
enum class PtyEnd { None, Sender, Receiver };

struct Exchange {
  const char* name;
  Kind kind;
  char protocol;  // the agent's letter, or the lrzsz pair's equivalent
  PtyEnd pty = PtyEnd::None;
};

// The file the sender sends, and the name the receiver is asked to keep it under.
inline constexpr char kPayloadName[] = "payload.bin";
inline constexpr char kReceivedName[] = "received.bin";

// The agent's five exchanges, first the three uploads (X, 1, Y), then the two downloads (X, Y).
std::span<const Exchange> AgentExchanges();
// Every exchange: the agent's, the lrzsz pairs on socket ends, then the pairs with one program on
// a pty end. With `match` (comma-separated texts, --match), only those whose name holds one.
std::vector<const Exchange*> Exchanges(std::string_view match = {});
// The agent's exchange of a direction and protocol.
const Exchange& AgentExchange(Kind kind, char protocol);

// The lrzsz command lines, run in the directory that holds the file (or is to).
std::vector<std::string> SenderArgv(char protocol);
std::vector<std::string> ReceiverArgv(char protocol);
// Where the receiver leaves the file: YMODEM takes the sender's name.
const char* ReceivedName(char protocol);

}  // namespace zvbench
