"""Shared state of one stand-in process: configuration, scenario positions and
the request log. Everything runs on one asyncio loop, so no locking."""

import asyncio

from . import config as configmod


class State:
    def __init__(self, start_config):
        self.start_config = start_config
        self.config = configmod.merged(start_config, {})
        self.rest_log = []
        self.ws_log = []
        self._seq = 0
        self._conn = 0
        self.peers = {}  # conn -> the client's address as this side saw it
        self._step_pos = {}
        self.stop = asyncio.Event()
        self.tasks = set()

    def next_seq(self):
        self._seq += 1
        return self._seq

    def next_conn(self, peer=None):
        self._conn += 1
        self.peers[self._conn] = peer
        return self._conn

    def apply_patch(self, patch):
        self.config = configmod.merged(self.config, patch)
        if "overrides" in patch:
            self._step_pos = {}

    def reset(self):
        self.config = configmod.merged(self.start_config, {})
        self._step_pos = {}
        self.clear_log()

    def clear_log(self):
        self.rest_log.clear()
        self.ws_log.clear()

    def take_step(self, endpoint):
        """The scenario step for the next request to endpoint, or None."""
        steps = self.config["overrides"].get(endpoint) or []
        pos = self._step_pos.get(endpoint, 0)
        self._step_pos[endpoint] = pos + 1
        if pos < len(steps):
            return pos, steps[pos]
        if steps and steps[-1].get("repeat"):
            return len(steps) - 1, steps[-1]
        return None, None

    def log_json(self):
        return {"rest": self.rest_log, "ws": [export_ws(e) for e in self.ws_log]}


def export_ws(entry):
    out = {k: v for k, v in entry.items() if not k.startswith("_")}
    if "_hin" in entry:
        out["sha256_in"] = entry["_hin"].hexdigest()
    if "_hout" in entry:
        out["sha256_out"] = entry["_hout"].hexdigest()
    return out
