"""An independent reader of the federation key store file: checks the exact
byte layout and returns the document with its property order kept."""
import json
import re

APPLIANCE_ORDER = ["ApplianceId", "ApplianceName", "Description", "Website", "Discord", "PublishDirectory",
                   "LastUpdatedUtc", "PublicHost"]
SHARD_ORDER = ["ShardName", "Description", "Website", "Discord", "Era", "Ruleset", "PublishDirectory", "SecretKey",
               "EmulatorType", "PublicIp", "LoginPort", "GamePort", "Enabled", "LastHeartbeatUtc", "LastLoadPercent",
               "CurrentPlayers"]
# Written after the others, each only once set.
OPTIONAL_SHARD_ORDER = ["LoginsPerMinute"]
TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,6}[1-9])?Z$")

TEXTS = {"ApplianceId", "ApplianceName", "Description", "Website", "Discord", "PublicHost", "ShardName", "Era",
         "Ruleset", "SecretKey", "EmulatorType", "PublicIp"}
BOOLS = {"PublishDirectory", "Enabled"}
RANGES = {"LoginPort": (-2**31, 2**31 - 1), "GamePort": (-2**31, 2**31 - 1), "LastLoadPercent": (0, 255),
          "CurrentPlayers": (0, 65535), "LoginsPerMinute": (0, 2**32 - 1)}


class Pairs(list):
    """Keeps every member of an object, in order, duplicates included."""


def _pairs(members):
    return Pairs(members)


def _to_dict(node):
    if isinstance(node, Pairs):
        keys = [k for k, _ in node]
        if len(keys) != len(set(keys)):
            raise AssertionError(f"duplicate property names: {keys}")
        return {k: _to_dict(v) for k, v in node}
    if isinstance(node, list):
        return [_to_dict(v) for v in node]
    return node


def _check_record(record, order, where, optional=()):
    keys = list(record.keys())
    if keys[:len(order)] == order:
        # What follows the fixed ones must be optional ones, in their order.
        rest = keys[len(order):]
        if rest == [name for name in optional if name in rest]:
            order = keys
    if keys != order:
        raise AssertionError(f"{where}: properties {keys}, expected {order}")
    for key, value in record.items():
        if key in TEXTS and not (value is None or isinstance(value, str)):
            raise AssertionError(f"{where}.{key}: {value!r} is not text or null")
        if key in BOOLS and not isinstance(value, bool):
            raise AssertionError(f"{where}.{key}: {value!r} is not a boolean")
        if key in RANGES:
            low, high = RANGES[key]
            if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
                raise AssertionError(f"{where}.{key}: {value!r} is not an integer in {low}..{high}")
        if key in ("LastUpdatedUtc", "LastHeartbeatUtc"):
            if value is None and key == "LastHeartbeatUtc":
                continue
            if not isinstance(value, str) or not TIME.match(value):
                raise AssertionError(f"{where}.{key}: {value!r} is not an ISO 8601 UTC time")


def read_checked(path):
    """Reads the file, asserts its layout, and returns it as nested dicts in file order."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw.startswith(b"\xef\xbb\xbf"):
        raise AssertionError("the file starts with a byte-order mark")
    if b"\r" in raw:
        raise AssertionError("the file has a carriage return")
    if raw.endswith(b"\n"):
        raise AssertionError("the file ends with a line end")
    text = raw.decode("utf-8")
    document = _to_dict(json.loads(text, object_pairs_hook=_pairs))
    # Two-space indent, ", " and ": " separators, non-ASCII escaped: exactly
    # what Python writes for the same members in the same order.
    expected = json.dumps(document, indent=2, ensure_ascii=True)
    if text != expected:
        raise AssertionError(f"layout differs from the two-space form:\n{text}\n--- expected ---\n{expected}")
    if list(document.keys()) != ["Appliance", "Shards"]:
        raise AssertionError(f"root properties {list(document.keys())}")
    _check_record(document["Appliance"], APPLIANCE_ORDER, "Appliance")
    if not isinstance(document["Shards"], dict):
        raise AssertionError("Shards is not an object")
    for shard_id, shard in document["Shards"].items():
        _check_record(shard, SHARD_ORDER, f"Shards[{shard_id!r}]", OPTIONAL_SHARD_ORDER)
    return document
