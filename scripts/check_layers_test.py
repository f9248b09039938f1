#!/usr/bin/env python3
"""Runs scripts/check_layers.py on small made-up trees: it must pass on
includes that point down and catch every one that points up or sideways."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_layers.py')

LAYERS = """\
# bottom first
0 base
1 config
2 kinds/*
2 select
3 program
"""


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.src = os.path.join(self.root, 'src')
        self.write('layers.txt', LAYERS)
        # A tree that keeps the direction everywhere.
        self.write('src/base/text.h', '#pragma once\n')
        self.write('src/base/text.cc', '#include "base/text.h"\n#include <string>\n')
        self.write('src/config/config.cc', '#include "base/text.h"\n')
        self.write('src/kinds/jam/jam.cc', '#include "kinds/jam/jam.h"\n#include "config/config.h"\n')
        self.write('src/kinds/jam/jam.h', '#include "base/text.h"\n')
        self.write('src/kinds/squish/squish.h', '#pragma once\n')
        self.write('src/config/config.h', '#pragma once\n')
        self.write('src/program/main.cc', '#include "kinds/jam/jam.h"\n#include "select/select.h"\n')
        self.write('src/select/select.h', '#include "config/config.h"\n')

    def tearDown(self):
        self.dir.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)

    def run_check(self, *extra, listing='--list'):
        args = [sys.executable, SCRIPT, listing, '--layers', os.path.join(self.root, 'layers.txt'),
                '--allowed', os.path.join(self.root, 'allowed.txt'), *extra, self.src]
        r = subprocess.run(args, capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def test_includes_that_point_down_pass_and_are_listed(self):
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertIn('program            -> kinds/jam             1', out)
        self.assertIn('kinds/jam          -> config                1', out)
        self.assertNotIn('wrong direction\n', out.replace('include(s) in the wrong direction', ''))

    def test_an_include_of_a_higher_folder_fails_with_file_and_line(self):
        self.write('src/base/log.cc', '#include "base/text.h"\n\n  #  include "config/config.h"\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn('base/log.cc:3: upward include "config/config.h" (base 0 -> config 1)', out)
        self.assertIn('base               -> config                1   <- wrong direction', out)

    def test_angle_brackets_and_paths_relative_to_the_file_are_followed(self):
        self.write('src/config/a.cc', '#include <program/main.h>\n')
        self.write('src/config/b.cc', '#include "../select/select.h"\n')
        self.write('src/program/main.h', '#pragma once\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn('config/a.cc:1: upward include "program/main.h"', out)
        self.assertIn('config/b.cc:1: upward include "../select/select.h" (config 1 -> select 2)', out)

    def test_folders_of_the_same_rank_never_include_each_other(self):
        self.write('src/kinds/jam/copy.cc', '#include "kinds/squish/squish.h"\n')
        self.write('src/select/match.cc', '#include "kinds/jam/jam.h"\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn('kinds/jam/copy.cc:1: sideways include "kinds/squish/squish.h" '
                      '(kinds/jam 2 -> kinds/squish 2)', out)
        self.assertIn('select/match.cc:1: sideways include "kinds/jam/jam.h"', out)

    def test_a_file_outside_every_ranked_folder_fails(self):
        self.write('src/stray/x.cc', '#include "base/text.h"\n')
        self.write('src/kinds/loose.cc', '\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn('stray/x.cc: its folder has no rank', out)
        self.assertIn('kinds/loose.cc: its folder has no rank', out)

    def test_the_allow_list_tolerates_its_entries_and_only_shrinks(self):
        self.write('src/base/log.cc', '#include "config/config.h"\n')
        self.write('allowed.txt', '# today\nbase/log.cc -> config/config.h\n')
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertIn('1 allowed include(s) in the wrong direction', out)
        # The entry names one include, not the pair of folders.
        self.write('src/base/log.cc', '#include "config/config.h"\n#include "select/select.h"\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn('base/log.cc:2: upward include "select/select.h"', out)
        # Once the include is gone, its entry must go too.
        self.write('src/base/log.cc', '\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn('allowed "base/log.cc -> config/config.h" no longer occurs', out)

    def test_the_table_can_be_kept_for_a_failing_check(self):
        code, out = self.run_check(listing='--list-on-failure')
        self.assertEqual(code, 0, out)
        self.assertNotIn('program            -> kinds/jam', out)
        self.assertIn('layers: ', out)
        self.write('src/base/log.cc', '#include "config/config.h"\n')
        code, out = self.run_check(listing='--list-on-failure')
        self.assertEqual(code, 1, out)
        self.assertIn('program            -> kinds/jam             1', out)
        self.assertIn('base               -> config                1   <- wrong direction', out)
        self.assertIn('base/log.cc:1: upward include "config/config.h"', out)

    def test_a_malformed_list_is_an_error_of_its_own(self):
        self.write('layers.txt', '0 base\nconfig\n')
        code, out = self.run_check()
        self.assertEqual(code, 2, out)
        self.assertIn('layers.txt:2: expected "RANK FOLDER"', out)
        self.write('layers.txt', LAYERS)
        self.write('allowed.txt', 'base/log.cc config/config.h\n')
        code, out = self.run_check()
        self.assertEqual(code, 2, out)
        self.assertIn('allowed.txt:1: expected "FILE -> INCLUDE"', out)


if __name__ == '__main__':
    unittest.main()
