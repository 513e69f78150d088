"""Drive the zoveveru serial file-transfer agent from Python (standard library only).

    from zoveveru import Agent

    with Agent("COM1", "19200", "-tandem", cwd="inbox") as agent:
        agent.send_text("\\r")
        agent.expect(b"=> ")                   # the board's prompt
        result = agent.upload("fw.bin", "Y", first="loady\\r")
        print(result.outcome, result.files, result.reason)
        result = agent.download("Y")          # a whole YMODEM batch
        agent.send_text("reset\\r")
        print(agent.read_echo(timeout=2.0))   # what the far side said

`Agent` starts the agent, waits for its READY banner and ends it when closed. Each request
returns when its last status line has come; `on_event` sees every status line and every piece
of the port's echo as it is taken apart, and the echo also waits for `expect` and `read_echo`.
Every failure of the agent itself (it cannot be found, the port cannot be opened, a write to
the port failed, the agent ended) raises `AgentError`, whose message names the port and the
reason; a transfer that fails is a `Result`, not an error. `expect` raises `ExpectTimeout`.
For people: `zoveveru.figures.figures(progress)` puts a transfer's progress on one line, and
`zoveveru.words.outcome(result)` its outcome, in plain words.

What the agent speaks on its pipes (status lines' terminator, request limits, the protocols'
letters) is `zoveveru.wire`; `PROTOCOLS` lists the protocols with their letters and ways.

The commands `zoveveru-host` (transfers from the command line) and `zoveveru-term` (a console)
are this package's `zoveveru.host` and `zoveveru.term`.
"""

from .agent import EOF, TIMEOUT, Agent, Event, ExpectTimeout, Result
from .errors import AgentError, Busy, PortGone, RequestError, Timeout, ZoveveruError
from .ports import LineSettings, device_of, diagnose_open, line_settings
from .progress import Progress
from .wire import PROTOCOLS, Protocol

__all__ = ["EOF", "PROTOCOLS", "TIMEOUT", "Agent", "AgentError", "Busy", "Event", "ExpectTimeout",
           "LineSettings", "PortGone", "Progress", "Protocol", "RequestError",
           "Result", "Timeout", "ZoveveruError", "device_of", "diagnose_open", "line_settings"]
