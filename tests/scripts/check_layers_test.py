#!/usr/bin/python3
"""scripts/check-layers over small source trees: what it must refuse, and the real tree."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers"


def check(files):
    """Runs the check over a tree of {path under src: text}; (exit code, standard error)."""
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_the_tree_passes(self):
        done = subprocess.run([sys.executable, str(SCRIPT), str(ROOT / "src")], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_includes_that_stay_at_or_below_their_layer_pass(self):
        code, err = check({
            "base/json.h": '#include <string>\n',
            "protocol/task.h": '#include "base/json.h"\n#include "platform/paths.h"\n',
            "core/usage/usage.cpp": '#include "core/command_env/command_env.h"\n#include "net/http.h"\n',
            "core/driver/driver.cpp": '#include "core/usage/usage.h"\n#include "core/driver/event.h"\n',
            "daemon/main.cpp": '#include "core/backend/backend.h"\n',
            "computer_use_helper/main.cpp": '#include "rpc/rpc.h"\n#include "net/socket.h"\n',
        })
        self.assertEqual(code, 0, err)

    def test_refusals_name_the_file_and_line(self):
        cases = [
            ("base/x.cpp", '#include "base/y.h"\n#include "core/server/server.h"\n',
             "base/x.cpp:2: src/base includes core/"),
            ("net/x.cpp", '#include "protocol/task.h"\n', "net/x.cpp:1: src/net includes protocol/"),
            ("protocol/x.h", '#  include <core/driver/driver.h>\n', "protocol/x.h:1: src/protocol includes core/"),
            ("core/x/x.cpp", '#include "daemon/main.h"\n', "core/x/x.cpp:1: src/core includes daemon/"),
            ("js_repl/x.cpp", '#include "core/server/server.h"\n', "js_repl/x.cpp:1: src/js_repl includes core/"),
            ("computer_use_helper/x.cpp", '#include "core/backend/backend.h"\n',
             "computer_use_helper/x.cpp:1: src/computer_use_helper includes core/"),
            ("computer_use_helper/x.cpp", '#include "daemon/main.h"\n',
             "computer_use_helper/x.cpp:1: src/computer_use_helper includes daemon/"),
            ("tools/x.cpp", '#include "base/json.h"\n', "src/tools has no layer"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, text=text):
                code, err = check({name: text})
                self.assertEqual(code, 1, err)
                self.assertIn(expected, err)

    def test_a_cycle_between_core_folders_is_refused_with_its_includes(self):
        code, err = check({
            "core/driver/codex.cpp": '#include "core/usage/plan_usage.h"\n',
            "core/usage/plan.cpp": '#include "base/json.h"\n#include "core/catalog/model.h"\n',
            "core/catalog/model.cpp": '#include "core/driver/driver.h"\n',
        })
        self.assertEqual(code, 1, err)
        self.assertIn("cycle: catalog -> driver -> usage -> catalog", err)
        self.assertIn("core/usage/plan.cpp:2: core/usage includes core/catalog/", err)


if __name__ == "__main__":
    unittest.main()
