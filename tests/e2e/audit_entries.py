"""Reading the audit log's counted entries: what outsiders cause is one entry
for a minute's first event of a kind from an address, and one sum of the rest."""
import re

SUM = re.compile(r"^(\d+) more (.+) from (\S+) in the minute from (\S+ \S+) UTC; user names tried: (.*)$")
NAMES_TRIED = re.compile(r'^"[^"]*"(, "[^"]*"){0,4}( and \d+ tr(y|ies) with other names)?$')


def events_in(entry):
    """How many events an entry stands for: a sum says so, any other is one."""
    match = SUM.match(entry["detail"])
    return int(match.group(1)) if match else 1


def described_minute(entry):
    """The minute an entry is about: a sum's own, or when the entry was stored
    (a sum is stored after its minute, or at a stop within it)."""
    match = SUM.match(entry["detail"])
    return (match.group(4) if match else entry["timeUtc"]).replace("T", " ")[:16]
