"""The checker against real peers: a client generated from OLD calls a
server generated from NEW over a child process, and the reverse; each
direction works exactly when `ostrim-gen check` finds nothing that breaks it.

OSTRIM_GEN names the tool; the Python modules are generated into a
temporary directory, one per version."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("OSTRIM_GEN")
WIRE = os.environ.get("OSTRIM_PYTHON_DIR", "")


@unittest.skipUnless(TOOL, "OSTRIM_GEN names ostrim-gen")
class OldAndNewPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dirs = {}
        for version in ("old", "new"):
            out = os.path.join(cls.tmp.name, version)
            subprocess.run([TOOL, "--lang", "python", "--out", out,
                            os.path.join(HERE, version, "shop.oidl")], check=True)
            cls.dirs[version] = out

    @classmethod
    def tearDownClass(cls) -> None:
        cls.tmp.cleanup()

    def run_pair(self, client: str, server: str) -> dict:
        env = dict(os.environ)
        server_env = "PYTHONPATH=" + os.pathsep.join([self.dirs[server], WIRE])
        env["PYTHONPATH"] = os.pathsep.join([self.dirs[client], WIRE])
        done = subprocess.run(
            [sys.executable, "-B", os.path.join(HERE, "shop_client.py"),
             "env", server_env, sys.executable, "-B", os.path.join(HERE, "shop_server.py")],
            env=env, check=True, capture_output=True, text=True)
        return {line["call"]: line["outcome"]
                for line in map(json.loads, done.stdout.splitlines())}

    def verdict(self) -> dict:
        done = subprocess.run([TOOL, "check", "--format", "json",
                               os.path.join(HERE, "old", "shop.oidl"),
                               os.path.join(HERE, "new", "shop.oidl")],
                              capture_output=True, text=True)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual(report["compatible"], done.returncode == 0)
        broken = set()
        for change in report["changes"]:
            broken.update(change["breaks"])
        return {"old-client-new-server": "old-client-new-server" in broken,
                "new-client-old-server": "new-client-old-server" in broken}

    def test_each_direction_works_exactly_when_the_checker_says(self) -> None:
        verdict = self.verdict()
        seen = {"old-client-new-server": self.run_pair("old", "new"),
                "new-client-old-server": self.run_pair("new", "old")}
        for direction, outcomes in seen.items():
            failed = {call: outcome for call, outcome in outcomes.items() if outcome != "ok"}
            self.assertEqual(len(outcomes), 3, outcomes)
            self.assertEqual(bool(failed), verdict[direction], (direction, failed))
        # What this pair is made of: only the required new argument breaks,
        # and only old clients against a new server.
        self.assertEqual(verdict, {"old-client-new-server": True,
                                   "new-client-old-server": False})
        self.assertIn("address", seen["old-client-new-server"]["Order"])


if __name__ == "__main__":
    unittest.main()
