// bench/exchange.cpp: the list of exchanges and the lrzsz command lines (see exchange.h).
#include "bench/exchange.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace zvbench {
namespace {

// The agent's five exchanges, then lrzsz against itself with the same framing: CRC-16 XMODEM
// (rx -c, since rx asks for checksums by default), XMODEM-1K, and YMODEM with 1 KiB blocks
// (sb -k; plain sb sends 128-byte blocks, unlike the agent).
const Exchange kOnSockets[] = {
    {"agent UX -> rx -c", Kind::AgentSends, 'X'},
    {"agent U1 -> rx -c", Kind::AgentSends, '1'},
    {"agent UY -> rb", Kind::AgentSends, 'Y'},
    {"sx -> agent DX", Kind::AgentReceives, 'X'},
    {"sb -k -> agent DY", Kind::AgentReceives, 'Y'},
    {"sx -> rx -c", Kind::LrzszPair, 'X'},
    {"sx -k -> rx -c", Kind::LrzszPair, '1'},
    {"sb -k -> rb", Kind::LrzszPair, 'Y'},
};
constexpr size_t kAgentCount = 5;

// The pairs again with the sender, or the receiver, on a pty end in the agent's place: the
// reference that shares the agent's fixture, on the throttled lines as on the fast one. rx and rb
// flush their terminal after every ACK and at exit, which on an instant line now and then throws
// away the start of the next block, or their own last ACK (on a socket a flush does nothing); on a
// pty they run with zv-keep-input preloaded, which makes their flushes no-ops.
const Exchange kPtyPairs[] = {
    {"sx (pty) -> rx -c", Kind::LrzszPair, 'X', PtyEnd::Sender},
    {"sx -k (pty) -> rx -c", Kind::LrzszPair, '1', PtyEnd::Sender},
    {"sb -k (pty) -> rb", Kind::LrzszPair, 'Y', PtyEnd::Sender},
    {"sx -> rx -c (pty)", Kind::LrzszPair, 'X', PtyEnd::Receiver},
    {"sb -k -> rb (pty)", Kind::LrzszPair, 'Y', PtyEnd::Receiver},
};

bool Matches(const Exchange& e, std::string_view match) {
  if (match.empty()) return true;
  std::stringstream texts{std::string(match)};
  for (std::string text; std::getline(texts, text, ',');)
    if (!text.empty() && std::strstr(e.name, text.c_str()) != nullptr) return true;
  return false;
}

}  // namespace

std::span<const Exchange> AgentExchanges() { return {kOnSockets, kAgentCount}; }

std::vector<const Exchange*> Exchanges(std::string_view match) {
  std::vector<const Exchange*> all;
  for (const Exchange& e : kOnSockets)
    if (Matches(e, match)) all.push_back(&e);
  for (const Exchange& e : kPtyPairs)
    if (Matches(e, match)) all.push_back(&e);
  return all;
}

const Exchange& AgentExchange(Kind kind, char protocol) {
  std::span<const Exchange> agent = AgentExchanges();
  return *std::find_if(agent.begin(), agent.end(), [&](const Exchange& e) {
    return e.kind == kind && e.protocol == protocol;
  });
}

std::vector<std::string> SenderArgv(char protocol) {
  if (protocol == 'X') return {"sx", "-q", kPayloadName};
  if (protocol == '1') return {"sx", "-k", "-q", kPayloadName};
  return {"sb", "-k", "-q", kPayloadName};
}
std::vector<std::string> ReceiverArgv(char protocol) {
  if (protocol == 'Y') return {"rb", "-q"};
  return {"rx", "-c", "-q", kReceivedName};
}
const char* ReceivedName(char protocol) { return protocol == 'Y' ? kPayloadName : kReceivedName; }

}  // namespace zvbench
