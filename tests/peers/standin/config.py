"""The stand-in's configuration: defaults, merging and validation.

Validation is strict on purpose: a misspelt key in a test's configuration
should fail loudly instead of silently testing the default behaviour."""

import copy

DEFAULTS = {
    "api_key": "test-key",
    # Further accepted REST bearer credentials: concurrent clients, each with
    # a key of its own, can be told apart in the log.
    "api_keys": [],
    "organization": "org-1",
    "user_id": "user-1",
    "token": "ws-token",
    "workspaces": [{"id": "ws-1", "uri": "127.0.0.1"}],
    "page_size": 100,
    # Cursors carry characters that a client must escape in a query.
    "cursor_prefix": "c+ &=/",
    "overrides": {},
    "ws": {"scenario": "echo", "require_auth": True},
    # Data frames up to this many payload bytes are kept in the log (base64).
    "log_payload_limit": 1024,
    # Frame records kept per WebSocket connection; later frames are only counted.
    "log_frame_limit": 10000,
}

OVERRIDE_ENDPOINTS = ("verify", "exchange", "get", "list", "ssh", "other")

STEP_KEYS = {"status", "body", "body_b64", "headers", "delay", "hang", "redirect", "drop",
             "gzip", "body_then_drop", "repeat", "ws", "informational", "close_after"}

# Informational statuses a step may send before its answer; 101 is not one:
# it is the answer that switches protocols.
INFORMATIONAL = [s for s in range(100, 200) if s != 101]

# Scenario name -> allowed parameters (besides "scenario", "require_auth",
# "answer_close" and "by_token", which every scenario object may carry).
SCENARIOS = {
    "echo": set(),
    "bridge": {"bridge_to", "chunk"},
    "sink": set(),
    "source": {"bytes", "chunk", "seed", "close"},
    "slow_sink": {"rate", "ping_every", "rcvbuf"},
    "ping": {"payload"},
    "close": {"after_messages", "code", "reason", "reply_timeout"},
    "empty_message": {"after"},
    "text_message": {"text", "text_b64"},
    "big_message": {"size", "fragments", "seed", "opcode", "interleave_ping"},
    "handshake": {"status", "body", "headers", "protocol", "extensions", "bad_accept",
                  "connection", "upgrade", "redirect", "then"},
    "protocol_violation": {"kind", "code", "rsv", "before", "reply_timeout", "after_messages"},
    "drop_mid_message": {"mode", "size", "announced", "delay", "how", "after_messages"},
    "drop_mid_transfer": {"after_bytes", "chunk", "seed", "send", "how"},
    "hang": set(),
    "delay_then": {"seconds", "then"},
}

# Scenarios that act before or instead of the 101 answer.
PRE_HANDSHAKE = ("handshake", "hang", "delay_then")

COMMON_WS_KEYS = {"scenario", "require_auth", "answer_close", "by_token"}

DROP_MODES = ("no_fin", "short_payload", "between")

DROP_HOWS = ("abort", "close")

# answer_close: answer the client's close frame (true), leave it unanswered
# (false), or drop the connection instead ("abort" or "close", as DROP_HOWS).
ANSWER_CLOSE_VALUES = (True, False) + DROP_HOWS

VIOLATION_KINDS = ("rsv", "opcode", "fragmented_control", "long_control", "bad_close_code",
                   "one_byte_close", "orphan_continuation", "masked", "interleaved_data")


class ConfigError(ValueError):
    pass


def _check_scenario(obj, where):
    if isinstance(obj, str):
        obj = {"scenario": obj}
    if not isinstance(obj, dict):
        raise ConfigError(f"{where}: a scenario must be an object or a name")
    name = obj.get("scenario", "echo")
    if name not in SCENARIOS:
        raise ConfigError(f"{where}: unknown scenario {name!r}")
    unknown = set(obj) - COMMON_WS_KEYS - SCENARIOS[name]
    if unknown:
        raise ConfigError(f"{where}: unknown keys for scenario {name!r}: {sorted(unknown)}")
    if name == "bridge" and not isinstance(obj.get("bridge_to"), str):
        raise ConfigError(f"{where}: bridge needs bridge_to \"127.0.0.1:PORT\"")
    if obj.get("answer_close", True) not in ANSWER_CLOSE_VALUES:
        raise ConfigError(f"{where}: answer_close must be one of {list(ANSWER_CLOSE_VALUES)}")
    if obj.get("how", "abort") not in DROP_HOWS:
        raise ConfigError(f"{where}: how must be one of {list(DROP_HOWS)}")
    if name == "drop_mid_message" and obj.get("mode", "no_fin") not in DROP_MODES:
        raise ConfigError(f"{where}: mode must be one of {list(DROP_MODES)}")
    if name == "protocol_violation" and obj.get("kind") not in VIOLATION_KINDS:
        raise ConfigError(f"{where}: kind must be one of {list(VIOLATION_KINDS)}")
    if name in ("delay_then", "handshake") and "then" in obj:
        then = _check_scenario(obj["then"], where + ".then")
        if name == "handshake" and then.get("scenario", "echo") in PRE_HANDSHAKE:
            raise ConfigError(f"{where}.then: {then['scenario']!r} cannot follow a handshake")
    by_token = obj.get("by_token", {})
    if not isinstance(by_token, dict):
        raise ConfigError(f"{where}.by_token must be an object")
    for tok, sub in by_token.items():
        _check_scenario(sub, f"{where}.by_token[{tok!r}]")
    return obj


def _check_step(step, where, endpoint):
    if not isinstance(step, dict):
        raise ConfigError(f"{where}: a step must be an object")
    unknown = set(step) - STEP_KEYS
    if unknown:
        raise ConfigError(f"{where}: unknown step keys {sorted(unknown)}")
    if "ws" in step:
        if endpoint != "ssh":
            raise ConfigError(f"{where}: \"ws\" steps apply to the ssh endpoint only")
        _check_scenario(step["ws"], where + ".ws")
    if "redirect" in step:
        r = step["redirect"]
        if not isinstance(r, dict) or not isinstance(r.get("status"), int):
            raise ConfigError(f"{where}: redirect needs {{\"status\": N, \"location\": ...}}")
    if "status" in step and not isinstance(step["status"], int):
        raise ConfigError(f"{where}: status must be an integer")
    if "headers" in step and not isinstance(step["headers"], (dict, list)):
        raise ConfigError(f"{where}: headers must be an object or a list of pairs")
    if "informational" in step:
        codes = step["informational"]
        if not isinstance(codes, list) or not all(
                isinstance(c, int) and not isinstance(c, bool) and c in INFORMATIONAL for c in codes):
            raise ConfigError(f"{where}: informational must be a list of 1xx statuses other than 101")
    if "close_after" in step:
        if endpoint == "ssh":
            raise ConfigError(f"{where}: close_after applies to the REST endpoints only")
        if not isinstance(step["close_after"], bool):
            raise ConfigError(f"{where}: close_after must be true or false")


def validate(cfg):
    unknown = set(cfg) - set(DEFAULTS)
    if unknown:
        raise ConfigError(f"unknown configuration keys {sorted(unknown)}")
    for key in ("api_key", "organization", "user_id", "token", "cursor_prefix"):
        if not isinstance(cfg[key], str):
            raise ConfigError(f"{key} must be a string")
    if not isinstance(cfg["api_keys"], list) or not all(isinstance(k, str) for k in cfg["api_keys"]):
        raise ConfigError("api_keys must be a list of strings")
    if not isinstance(cfg["workspaces"], list) or not all(
            isinstance(w, dict) for w in cfg["workspaces"]):
        raise ConfigError("workspaces must be a list of objects")
    for key in ("page_size", "log_payload_limit", "log_frame_limit"):
        if not isinstance(cfg[key], int) or cfg[key] < (1 if key == "page_size" else 0):
            raise ConfigError(f"{key} must be a non-negative integer (page_size at least 1)")
    if not isinstance(cfg["overrides"], dict):
        raise ConfigError("overrides must be an object")
    for endpoint, steps in cfg["overrides"].items():
        if endpoint not in OVERRIDE_ENDPOINTS:
            raise ConfigError(f"overrides: unknown endpoint {endpoint!r}")
        if not isinstance(steps, list):
            raise ConfigError(f"overrides.{endpoint} must be a list of steps")
        for i, step in enumerate(steps):
            _check_step(step, f"overrides.{endpoint}[{i}]", endpoint)
    cfg["ws"] = _check_scenario(cfg["ws"], "ws")
    return cfg


def merged(base, patch):
    """Top-level keys of patch replace those of base; the result is validated."""
    if not isinstance(patch, dict):
        raise ConfigError("the configuration must be a JSON object")
    out = copy.deepcopy(base)
    out.update(copy.deepcopy(patch))
    return validate(out)


def defaults():
    return copy.deepcopy(DEFAULTS)
