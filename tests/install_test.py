#!/usr/bin/env python3
"""What this test catches in `make install` / `make uninstall`: a desktop entry that
desktop-file-validate refuses or whose name, icon, program or window class do not match
the program (the desktop would then list nothing, start nothing, or show the window
apart from its entry), icons missing at a size or drawn at another one, a prefix the
entry would have to quote written in anyway, and an uninstall that leaves our files or
takes the user's data (which lives under the same ~/.local/share as the entry).

Run: install_test.py <build folder> <source folder> <identifier>
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE, IDENTIFIER = sys.argv[1:4]
SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def install(prefix):
    env = {k: v for k, v in os.environ.items() if k != 'DESTDIR'}
    return subprocess.run(['cmake', '--install', BUILD, '--prefix', prefix], env=env,
                          capture_output=True, text=True)


def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    assert head[:8] == b'\x89PNG\r\n\x1a\n', path
    return struct.unpack('>II', head[16:24])


def entry_keys(path):
    keys = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            if '=' in line and not line.startswith('#'):
                key, value = line.rstrip('\n').split('=', 1)
                keys[key] = value
    return keys


class Install(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='qavo-install-')
        self.prefix = os.path.join(self.root, 'prefix')

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_desktop_lists_and_starts_the_installed_program_and_uninstall_keeps_the_data(self):
        done = install(self.prefix)
        self.assertEqual(done.returncode, 0, done.stderr)
        program = os.path.join(self.prefix, 'bin', 'qavo')
        self.assertTrue(os.access(program, os.X_OK))
        with open(program, 'rb') as a, open(os.path.join(BUILD, 'src', 'qavo'), 'rb') as b:
            self.assertEqual(a.read(), b.read())

        entry = os.path.join(self.prefix, 'share', 'applications', IDENTIFIER + '.desktop')
        checked = subprocess.run(['desktop-file-validate', entry], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ''))
        keys = entry_keys(entry)
        self.assertEqual(keys['Type'], 'Application')
        self.assertEqual(keys['Name'], 'Qavo')
        self.assertEqual(keys['Exec'], program)
        # The window's program class is the identifier; the desktop ties window and entry by it.
        self.assertEqual(keys['StartupWMClass'], IDENTIFIER)
        self.assertEqual(keys['Icon'], IDENTIFIER)

        icons = os.path.join(self.prefix, 'share', 'icons', 'hicolor')
        for size in SIZES:
            png = os.path.join(icons, f'{size}x{size}', 'apps', IDENTIFIER + '.png')
            self.assertEqual(png_size(png), (size, size), png)
        with open(os.path.join(icons, 'scalable', 'apps', IDENTIFIER + '.svg'), encoding='utf-8') as f:
            self.assertIn('<svg', f.read())

        # The user's data under the same share folder, and a file of someone else's.
        data = os.path.join(self.prefix, 'share', IDENTIFIER, '_qavo_storage_')
        os.makedirs(data)
        with open(os.path.join(data, 'secrets.txt'), 'w') as f:
            f.write('sealed')
        other = os.path.join(self.prefix, 'share', 'applications', 'other.desktop')
        with open(other, 'w') as f:
            f.write('[Desktop Entry]\n')

        env = {k: v for k, v in os.environ.items() if k not in ('DESTDIR', 'MAKEFLAGS', 'MFLAGS')}
        removed = subprocess.run(['make', '-s', '-C', SOURCE, 'uninstall', 'PREFIX=' + self.prefix],
                                 env=env, capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        # (The desktop database's own cache may appear beside the entries.)
        left = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                      for d, _, files in os.walk(self.prefix) for f in files if f != 'mimeinfo.cache')
        self.assertEqual(left, sorted(['share/applications/other.desktop', f'share/{IDENTIFIER}/_qavo_storage_/secrets.txt']))

    def test_a_prefix_the_entry_would_have_to_quote_installs_nothing(self):
        for name in ['with blank', 'dollar$HOME', "quo'te"]:
            prefix = os.path.join(self.root, name)
            done = install(prefix)
            self.assertNotEqual(done.returncode, 0, name)
            self.assertIn('the prefix must be an absolute path of plain characters', done.stderr, name)
            self.assertFalse(os.path.exists(prefix), name)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
