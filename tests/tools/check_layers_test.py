#!/usr/bin/env python3
"""The layer check on small trees: what it counts, what it lets through and what it fails."""

import os
import unittest

from tree_check_case import TreeCheckCase, write


class CheckLayersTest(TreeCheckCase):
    CHECK = "check_layers.py"

    def setUp(self):
        super().setUp()
        write(self.root, "platform/platform.h")
        write(self.root, "runtime/ps2_memory.h", '#include "platform/platform.h"\n')
        write(self.root, "kernel/ee_scheduler.cpp",
              '#include "runtime/ps2_memory.h"\n#include <vector>\n#include "generated/not_here.h"\n')
        write(self.root, "host/host_loop.cpp", '#include "kernel/ee_scheduler.h"\n#include "runtime/ps2_memory.h"\n')
        write(self.root, "kernel/ee_scheduler.h")
        write(self.root, "tools/layer_allowlist.txt", "")

    def allow(self, text):
        write(self.root, "tools/layer_allowlist.txt", text)

    def test_includes_that_run_down_pass_and_the_matrix_counts_them(self):
        code, out, err = self.run_check()
        self.assertEqual(code, 0, err)
        host_row = next(line for line in out.splitlines() if line.startswith("host "))
        # platform, runtime, kernel, host columns: host includes runtime once and kernel once.
        self.assertEqual(host_row.split()[1:], [".", "1", "1", "."])
        self.assertIn("0 upward edges", out)

    def test_a_new_upward_include_fails_and_names_the_edge(self):
        # One layer up (the machine into the devices) and several.
        write(self.root, "runtime/ps2_runtime.cpp", '#include "host/host_loop.h"\n#include "gs/gs_registers.h"\n')
        write(self.root, "host/host_loop.h")
        write(self.root, "gs/gs_registers.h")
        code, out, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("new upward include runtime -> gs (1)", err)
        self.assertIn("new upward include runtime -> host (1)", err)
        self.assertIn("1^", out)

    def test_an_include_beside_the_file_is_found_there(self):
        # "host/loop.h" names runtime/host/loop.h beside the includer before the host folder.
        write(self.root, "runtime/host/loop.h")
        write(self.root, "runtime/dma.cpp", '#include "host/loop.h"\n')
        write(self.root, "host/loop.h")
        code, _, err = self.run_check()
        self.assertEqual(code, 0, err)

    def test_listed_edges_pass_and_a_growing_count_fails(self):
        write(self.root, "host/host_loop.h")
        write(self.root, "runtime/ps2_runtime.cpp", '#include "host/host_loop.h"\n#include "kernel/ee_scheduler.h"\n')
        self.allow("runtime host 1\nruntime kernel 1\n")
        self.assertEqual(self.run_check()[0], 0)
        write(self.root, "runtime/window.cpp", '#include "host/host_loop.h"\n')
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("runtime -> host grew from 1 to 2", err)

    def test_a_shrunk_or_gone_edge_fails_until_shrink_lowers_the_list(self):
        write(self.root, "host/host_loop.h")
        write(self.root, "runtime/ps2_runtime.cpp", '#include "host/host_loop.h"\n')
        self.allow("runtime host 3\nruntime kernel 2\n")
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("runtime -> host shrank from 3 to 1", err)
        self.assertIn("runtime -> kernel is gone", err)
        code, _, err = self.run_check("--shrink")
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.root, "tools/layer_allowlist.txt"), encoding="utf-8") as handle:
            entries = [line.split() for line in handle if line.strip() and not line.startswith("#")]
        self.assertEqual(entries, [["runtime", "host", "1"]])
        self.assertEqual(self.run_check()[0], 0)

    def test_shrink_neither_adds_nor_raises_an_entry(self):
        write(self.root, "host/host_loop.h")
        write(self.root, "runtime/ps2_runtime.cpp", '#include "host/host_loop.h"\n#include "host/host_loop.h"\n')
        write(self.root, "platform/up.cpp", '#include "kernel/ee_scheduler.h"\n')
        self.allow("runtime host 1\n")
        self.assertEqual(self.run_check("--shrink")[0], 1)
        with open(os.path.join(self.root, "tools/layer_allowlist.txt"), encoding="utf-8") as handle:
            entries = [line.split() for line in handle if line.strip() and not line.startswith("#")]
        self.assertEqual(entries, [["runtime", "host", "1"]])

    def test_a_layer_including_the_tests_or_an_unplaced_folder_fails(self):
        write(self.root, "tests/support/fixture.h")
        write(self.root, "kernel/debug.cpp", '#include "tests/support/fixture.h"\n')
        write(self.root, "newthing/thing.cpp", '#include "runtime/ps2_memory.h"\n')
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("new upward include kernel -> tests", err)
        self.assertIn("folder newthing/ is in no layer", err)

    def test_tests_may_include_any_layer_and_build_folders_are_skipped(self):
        write(self.root, "tests/kernel/scheduler_test.cpp", '#include "host/host_loop.cpp"\n')
        write(self.root, "build/CMakeCache.txt")
        write(self.root, "build/gen/up.cpp", '#include "host/host_loop.cpp"\n')
        write(self.root, "runtime/build-asan/CMakeCache.txt")
        write(self.root, "runtime/build-asan/up.cpp", '#include "host/host_loop.cpp"\n')
        code, _, err = self.run_check()
        self.assertEqual(code, 0, err)

    def test_a_malformed_allowlist_line_is_refused(self):
        self.allow("runtime host\n")
        code, _, err = self.run_check()
        self.assertNotEqual(code, 0)
        self.assertIn("expected '<from> <to> <count>'", err)

    def libraries(self, kernel_deps, host_deps="lq_runtime lq_kernel"):
        write(self.root, "runtime/CMakeLists.txt", "lq_subsystem(lq_runtime DEPS lq_platform ZLIB::ZLIB)\n")
        write(self.root, "platform/CMakeLists.txt", "lq_subsystem(lq_platform)\n")
        write(self.root, "kernel/CMakeLists.txt", f"lq_subsystem(lq_kernel\n  DEPS {kernel_deps} EXCLUDE_DIRS x)\n")
        write(self.root, "host/CMakeLists.txt", f"lq_subsystem(lq_host DEPS {host_deps})\n")

    def test_library_links_that_run_down_pass(self):
        self.libraries("lq_runtime")
        code, out, err = self.run_check()
        self.assertEqual(code, 0, err)
        self.assertIn("  lq_host: lq_runtime lq_kernel\n", out)

    def test_a_library_linking_up_or_a_cycle_fails_until_listed(self):
        self.libraries("lq_runtime lq_host")
        write(self.root, "runtime/extra/CMakeLists.txt", "target_link_libraries(lq_runtime PUBLIC lq_kernel)\n")
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("library lq_kernel links lq_host, which sits above it", err)
        self.assertIn("library lq_runtime links lq_kernel, which sits above it", err)
        write(self.root, "tools/library_allowlist.txt", "lq_kernel lq_host\nlq_runtime lq_kernel\n")
        self.assertEqual(self.run_check()[0], 0)
        self.libraries("lq_runtime")
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("library edge lq_kernel -> lq_host is gone", err)

    def test_a_library_missing_from_the_order_fails(self):
        write(self.root, "newlib/CMakeLists.txt", "lq_subsystem(lq_newlib DEPS lq_platform)\n")
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("library lq_newlib (newlib/CMakeLists.txt) is not in LIBRARIES", err)


if __name__ == "__main__":
    unittest.main()
