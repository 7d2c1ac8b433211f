"""A small source tree of the tools' own checks, and a run of one check on it."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def write(root, rel, text=""):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


class TreeCheckCase(unittest.TestCase):
    """A fresh tree in self.root per test; run_check runs tools/<CHECK> on it."""

    CHECK = None

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def run_check(self, *extra):
        result = subprocess.run([sys.executable, "-B", os.path.join(TOOLS, self.CHECK), "--root", self.root, *extra],
                                capture_output=True, text=True)
        return result.returncode, result.stdout, result.stderr
