#!/usr/bin/env python3
"""The environment-name check on small trees: what it lets through and what it fails."""

import unittest

from tree_check_case import TreeCheckCase, write

APP_TABLE = """\
#include "app/env_reader.h"
namespace app_env {
inline constexpr EnvOption kHeadless{.name = "LUMBREL_HEADLESS", .kind = EnvKind::flag};
inline constexpr EnvOption kProfile{.name = "LUMBREL_PROFILE", .kind = EnvKind::flag};
}
"""
HOST_TABLE = """\
namespace host_env {
inline constexpr EnvOption kMaxFrames{
    .name = "LUMBREL_MAX_FRAMES", .kind = EnvKind::leadingInteger, .low = 1, .high = kCountMax};
inline constexpr EnvOption kGlShotPath{.name = "LUMBREL_AUTOTEST_GL_SHOT_PATH", .kind = EnvKind::path};
inline constexpr EnvOption kInterpStats{.name = "LUMBREL_PROFILE", .kind = EnvKind::firstIsOne};
}
"""
SHARED = "LUMBREL_PROFILE app/app_env.h host/host_env.h  # two readings\n"


class CheckEnvNamesTest(TreeCheckCase):
    CHECK = "check_env_names.py"

    def setUp(self):
        super().setUp()
        write(self.root, "app/app_env.h", APP_TABLE)
        write(self.root, "host/host_env.h", HOST_TABLE)
        write(self.root, "tools/env_shared_names.txt", SHARED)
        write(self.root, "tests/host/program_test.cpp",
              '// Runs with LUMBREL_MAX_FRAMES=30 and the LUMBREL_AUTOTEST_ shot variables.\n'
              'env[host_env::kMaxFrames.name] = "30";\n'
              'EXPECT_NE(err.find("Reached LUMBREL_MAX_FRAMES=30"), npos);\n'
              'setenv("LUMBREL_TEST_KIND", "1", 1);  // the reader\'s own variable\n')
        write(self.root, "bench/loop.cpp", 'setenv("LUMBREL_HEADLESS", "1", 1);\n')

    def test_names_the_tables_define_pass(self):
        code, out, err = self.run_check()
        self.assertEqual(code, 0, err)
        self.assertIn("2 option tables, 5 entries, 4 variables (1 in two tables)", out)

    def test_a_renamed_entry_leaves_the_tests_name_undefined(self):
        write(self.root, "host/host_env.h", HOST_TABLE.replace("LUMBREL_MAX_FRAMES", "LUMBREL_FRAME_LIMIT"))
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("tests/host/program_test.cpp:1: LUMBREL_MAX_FRAMES is in no option table", err)
        self.assertIn("tests/host/program_test.cpp:3: LUMBREL_MAX_FRAMES is in no option table", err)

    def test_names_in_tests_and_benchmarks_are_checked(self):
        write(self.root, "tests/app/cli_test.cpp", 'EXPECT_EQ(env("LUMBREL_MUTE"), "1");\n')
        write(self.root, "bench/loop.cpp", 'setenv("QORV_DISABLE_IOP_JIT", "1", 1);\n')
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("tests/app/cli_test.cpp:1: LUMBREL_MUTE is in no option table", err)
        self.assertIn("bench/loop.cpp:1: QORV_DISABLE_IOP_JIT is in no option table", err)
        # A family prefix is known only while some name carries it.
        write(self.root, "host/host_env.h", HOST_TABLE.replace("LUMBREL_AUTOTEST_GL", "LUMBREL_GL"))
        self.assertIn("LUMBREL_AUTOTEST_ is in no option table", self.run_check()[2])

    def test_a_name_in_two_tables_needs_the_shared_list_and_keeps_both_tables(self):
        write(self.root, "tools/env_shared_names.txt", "")
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("LUMBREL_PROFILE is in app/app_env.h and host/host_env.h", err)
        # Listed, then renamed in one of its tables: the other would read the old name.
        write(self.root, "tools/env_shared_names.txt", SHARED)
        write(self.root, "host/host_env.h", HOST_TABLE.replace('"LUMBREL_PROFILE"', '"LUMBREL_INTERP_STATS"'))
        code, _, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("LUMBREL_PROFILE is listed in tools/env_shared_names.txt for app/app_env.h host/host_env.h "
                      "but defined in app/app_env.h", err)

    def test_bad_entries_fail(self):
        cases = {
            "prefix": ('"LUMBREL_HEADLESS"', '"HEADLESS"', "kHeadless names 'HEADLESS', which does not start"),
            "twice": ('"LUMBREL_PROFILE"', '"LUMBREL_HEADLESS"', "kHeadless and kProfile both name LUMBREL_HEADLESS"),
            "test name": ('"LUMBREL_HEADLESS"', '"LUMBREL_TEST_KIND"', "names LUMBREL_TEST_KIND: LUMBREL_TEST_"),
            "no literal": ('.name = "LUMBREL_HEADLESS"', ".name = kHeadlessName", "entry kHeadless has no literal"),
            "other form": ('kHeadless{', "kHeadless(", "entry kHeadless is not written as"),
        }
        for label, (old, new, message) in cases.items():
            with self.subTest(label):
                write(self.root, "app/app_env.h", APP_TABLE.replace(old, new, 1))
                code, _, err = self.run_check()
                self.assertEqual(code, 1, label)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
