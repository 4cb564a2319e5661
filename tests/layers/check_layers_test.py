#!/usr/bin/env python3
"""The layer check: passes on the tree, and on a temporary copy refuses each planted back edge,
an exception without a reason and an exception that no include needs any more."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "check-layers")
COPIED = ["core", "platform", "http", "alarm", "rtsp", "input", "device", "module", "scripts"]


def run(root):
    r = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.copies = []
        self.root = self.fresh_copy()

    def tearDown(self):
        for c in self.copies:
            shutil.rmtree(c)

    def fresh_copy(self):
        root = tempfile.mkdtemp(prefix="check-layers-")
        self.copies.append(root)
        for d in COPIED:
            shutil.copytree(os.path.join(SOURCE, d), os.path.join(root, d))
        return root

    def plant(self, path, line):
        full = os.path.join(self.root, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        with open(full, "w", encoding="utf-8") as f:
            f.write(line + "\n" + text)

    def exceptions(self, extra, mode="a"):
        with open(os.path.join(self.root, "scripts", "layer-exceptions"), mode, encoding="utf-8") as f:
            f.write(extra + "\n")

    def test_the_tree_passes(self):
        code, out = run(SOURCE)
        self.assertEqual(0, code, out)
        code, out = run(self.root)
        self.assertEqual(0, code, out)

    def test_planted_back_edges_are_refused(self):
        cases = [
            ("core/Log.cpp", "module/Manager.h"),
            ("core/Clock.cpp", "tools/host/lib/HostStub.h"),
            ("platform/streaming/Scheduler.cpp", "core/Clock.h"),
            ("platform/streaming/Scheduler.cpp", "rtsp/RtspTables.h"),
            ("platform/ptypes/ptime.cpp", "platform/streaming/Scheduler.h"),
            ("http/RetrySchedule.cpp", "device/Device.h"),
            ("http/RetrySchedule.cpp", "input/UdpPortPool.h"),
            ("rtsp/RtspTables.cpp", "input/Input.h"),
            ("input/UdpPortPool.h", "device/Device.h"),  # the exception covers only the inputs' .cpp files
            ("device/Device.cpp", "module/Manager.h"),
            ("alarm/AlarmManager.cpp", "input/Input.h"),
            ("alarm/AlarmTransaction.cpp", "device/Device.h"),
        ]
        for source, target in cases:
            with self.subTest(source=source, target=target):
                self.root = self.fresh_copy()
                self.plant(source, f'#include "{target}"')
                code, out = run(self.root)
                self.assertEqual(1, code, out)
                self.assertIn(f'{source}:1: includes "{target}"', out)
                self.assertEqual(2, len(out.strip().splitlines()), out)  # that line and the summary

    def test_includes_downwards_pass(self):
        self.plant("module/PollLoop.cpp", '#include "platform/streaming/Scheduler.h"')
        self.plant("device/Device.cpp", '#include "rtsp/RtspTables.h"')
        self.plant("input/Input.h", '#include "http/RetrySchedule.h"')
        code, out = run(self.root)
        self.assertEqual(0, code, out)

    def test_exception_without_reason_is_refused(self):
        self.plant("rtsp/RtspTables.cpp", '#include "input/Input.h"')
        self.exceptions("rtsp/RtspTables.cpp -> input/Input.h")
        code, out = run(self.root)
        self.assertEqual(1, code, out)
        self.assertIn("gives no reason", out)
        with open(os.path.join(SOURCE, "scripts", "layer-exceptions"), encoding="utf-8") as f:
            self.exceptions(f.read() + "rtsp/RtspTables.cpp -> input/Input.h  # a reason", mode="w")
        self.assertEqual(0, run(self.root)[0])

    def test_stale_exception_is_refused(self):
        self.exceptions("rtsp/RtspTables.cpp -> input/Input.h  # once needed")
        code, out = run(self.root)
        self.assertEqual(1, code, out)
        self.assertIn("rtsp/RtspTables.cpp -> input/Input.h matches no include any more", out)


if __name__ == "__main__":
    unittest.main()
