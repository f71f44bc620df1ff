"""The tool's model dump, plugins and check command, as a build or a CI job
sees them: what they print and their exit statuses. OSTRIM_GEN names the
tool."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.environ.get("OSTRIM_GEN")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PHONEBOOK = os.path.join(ROOT, "examples", "phonebook", "phonebook.oidl")
SHOP = {v: os.path.join(ROOT, "tests", "compat", v, "shop.oidl") for v in ("old", "new")}

# A plugin: copies the model it is given into its output folder, or fails
# with the status named by its environment.
PLUGIN = """#!%s
import os, sys
status = int(os.environ.get("PLUGIN_STATUS", "0"))
data = sys.stdin.read()
with open(os.path.join(sys.argv[1], "model.json"), "w") as out:
    out.write(data)
sys.exit(status)
""" % sys.executable


def run(*args: str, env: dict = None) -> subprocess.CompletedProcess:
    assert TOOL
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)


@unittest.skipUnless(TOOL, "OSTRIM_GEN names ostrim-gen")
class TheTool(unittest.TestCase):
    def test_the_model_dump_is_versioned_json_of_the_checked_model(self) -> None:
        done = run("--dump-model", PHONEBOOK)
        self.assertEqual(done.returncode, 0, done.stderr)
        model = json.loads(done.stdout)
        self.assertEqual((model["format"], model["version"]), ("ostrim-gen-model", 1))
        (book,) = model["files"]
        self.assertEqual((book["module"], book["package"], book["input"]),
                         ("phonebook", "acme.phone", True))
        kinds = [(d["kind"], d["qualified"]) for d in book["declarations"]]
        self.assertEqual(kinds, [("enum", "acme.phone.Kind"), ("struct", "acme.phone.Entry"),
                                 ("error", "acme.phone.NotFound"),
                                 ("interface", "acme.phone.Phonebook")])
        entry = book["declarations"][1]
        self.assertEqual(entry["fields"][2]["default"], {"kind": "enum", "value": "mobile"})
        find = book["declarations"][3]["methods"][1]
        self.assertEqual((find["wire"], find["result"], find["throws"], find["idempotent"]),
                         ("Find", {"kind": "struct", "name": "acme.phone.Entry"},
                          ["acme.phone.NotFound"], False))
        self.assertEqual((find["location"]["line"], find["location"]["col"]), (24, 5))

    def test_a_plugin_gets_the_model_and_the_output_folder(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            bin_dir, out = os.path.join(tmp, "bin"), os.path.join(tmp, "out")
            os.mkdir(bin_dir)
            plugin = os.path.join(bin_dir, "ostrim-gen-copy")
            with open(plugin, "w") as f:
                f.write(PLUGIN)
            os.chmod(plugin, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
            done = run("--plugin", "copy", "--out", out, PHONEBOOK, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "model.json")) as f:
                self.assertEqual(json.load(f), json.loads(run("--dump-model", PHONEBOOK).stdout))
            env["PLUGIN_STATUS"] = "3"
            failed = run("--plugin", "copy", "--out", out, PHONEBOOK, env=env)
            self.assertEqual(failed.returncode, 1)
            self.assertIn("ostrim-gen-copy failed (exit status 3)", failed.stderr)
            missing = run("--plugin", "nowhere", "--out", out, PHONEBOOK, env=env)
            self.assertEqual(missing.returncode, 1)
            self.assertIn("ostrim-gen-nowhere not found", missing.stderr)

    def test_check_exit_statuses_and_formats(self) -> None:
        same = run("check", SHOP["old"], SHOP["old"])
        self.assertEqual((same.returncode, same.stdout), (0, ""))
        breaking = run("check", SHOP["old"], SHOP["new"])
        self.assertEqual(breaking.returncode, 1)
        self.assertEqual(breaking.stdout.splitlines(), [
            SHOP["new"] + ":23:37: breaking: argument Shop.Order.address added without a default"
            " (breaks old clients against a new server)"])
        every = run("check", "--all", SHOP["old"], SHOP["new"])
        self.assertIn(SHOP["new"] + ":25:5: safe: method Shop.Hours added", every.stdout)
        reverse = run("check", "--format", "json", SHOP["new"], SHOP["old"])
        report = json.loads(reverse.stdout)
        self.assertEqual((reverse.returncode, report["compatible"]), (1, False))
        self.assertIn("method Shop.Hours removed", [c["message"] for c in report["changes"]])
        with tempfile.NamedTemporaryFile("w", suffix=".oidl") as bad:
            bad.write("interface {")
            bad.flush()
            broken = run("check", SHOP["old"], bad.name)
            self.assertEqual(broken.returncode, 2)
            self.assertIn(bad.name + ":1:", broken.stderr)
        self.assertEqual(run("check", SHOP["old"]).returncode, 2)
        self.assertEqual(run("--lang", "python", "--mocks", PHONEBOOK).returncode, 2)


if __name__ == "__main__":
    unittest.main()
