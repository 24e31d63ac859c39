#!/usr/bin/env python3
"""What this test catches in `make install` / `make uninstall`: a desktop entry that
desktop-file-validate refuses or whose name, icon, program or window class do not match
the program (the desktop would then list nothing, start nothing, or show the window
apart from its entry), icons missing at a size or drawn at another one, a prefix the
entry would have to quote written in anyway, an uninstall that leaves our files or the
folders install created, or takes the user's data (which lives under the same
~/.local/share as the entry) or a folder that was there before, and an icon or entry
cache made where there was none (it would hide what other programs install later) or
left out of step where there was one.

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


def make(*args):
    env = {k: v for k, v in os.environ.items() if k not in ('DESTDIR', 'MAKEFLAGS', 'MFLAGS')}
    return subprocess.run(['make', '-s', '-C', SOURCE, *args], env=env, capture_output=True, text=True)


def make_install(prefix):
    # `make install` as it is, but of this build folder rather than a release build of its own.
    return make('-o', 'release', 'install', 'RELEASE_DIR=' + BUILD, 'PREFIX=' + prefix)


def make_uninstall(prefix):
    return make('uninstall', 'PREFIX=' + prefix)


def tree(root):
    """Every folder (with a trailing /) and file under root, relative to it."""
    found = []
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        found += [os.path.normpath(os.path.join(rel, name)) + '/' for name in dirs]
        found += [os.path.normpath(os.path.join(rel, name)) for name in files]
    return sorted(found)


def caches(root):
    return [p for p in tree(root) if p.endswith('.cache')]


def read(path, mode='r'):
    with open(path, mode) as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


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
        # Twice: the second install finds the folders the first one created, and they still go.
        for _ in range(2):
            done = make_install(self.prefix)
            self.assertEqual(done.returncode, 0, done.stderr)
        program = os.path.join(self.prefix, 'bin', 'qavo')
        self.assertTrue(os.access(program, os.X_OK))
        with open(program, 'rb') as a, open(os.path.join(BUILD, 'src', 'qavo'), 'rb') as b:
            self.assertEqual(a.read(), b.read())
        # No desktop cache where there was none.
        self.assertEqual(caches(self.root), [])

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
        self.assertIn('<svg', read(os.path.join(icons, 'scalable', 'apps', IDENTIFIER + '.svg')))

        # The user's data under the same share folder, and a file of someone else's.
        data = os.path.join(self.prefix, 'share', IDENTIFIER, '_qavo_storage_')
        write(os.path.join(data, 'secrets.txt'), 'sealed')
        write(os.path.join(self.prefix, 'share', 'applications', 'other.desktop'), '[Desktop Entry]\n')

        removed = make_uninstall(self.prefix)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(tree(self.root), sorted([
            'prefix/', 'prefix/share/', 'prefix/share/applications/', 'prefix/share/applications/other.desktop',
            f'prefix/share/{IDENTIFIER}/', f'prefix/share/{IDENTIFIER}/_qavo_storage_/',
            f'prefix/share/{IDENTIFIER}/_qavo_storage_/secrets.txt']))

        # A prefix that was not there goes with the rest.
        self.assertEqual(make_install(self.prefix + '2').returncode, 0)
        self.assertEqual(make_uninstall(self.prefix + '2').returncode, 0)
        self.assertFalse(os.path.exists(self.prefix + '2'))

    def test_install_keeps_the_caches_that_are_there_in_step_and_uninstall_leaves_the_folders_as_they_were(self):
        icons = os.path.join(self.prefix, 'share', 'icons', 'hicolor')
        entries = os.path.join(self.prefix, 'share', 'applications')
        # Someone else's icon, an empty folder left by another program, an empty bin/ and the
        # caches of both, the entry cache out of date.
        os.makedirs(os.path.join(icons, '48x48', 'apps'))
        shutil.copy(os.path.join(BUILD, 'icons', '48x48', IDENTIFIER + '.png'),
                    os.path.join(icons, '48x48', 'apps', 'other-program.png'))
        os.makedirs(os.path.join(icons, '256x256', 'apps'))
        os.makedirs(os.path.join(self.prefix, 'bin'))
        subprocess.run(['gtk-update-icon-cache', '-q', '-t', icons], check=True)
        write(os.path.join(entries, 'other.desktop'),
              '[Desktop Entry]\nType=Application\nName=Other\nExec=other\nMimeType=text/x-other;\n')
        write(os.path.join(entries, 'mimeinfo.cache'), '[MIME Cache]\ntext/x-gone=gone.desktop;\n')
        before = tree(self.root)
        icon_cache = os.path.join(icons, 'icon-theme.cache')
        self.assertIn(b'other-program', read(icon_cache, 'rb'))

        done = make_install(self.prefix)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(caches(self.root), [
            'prefix/share/applications/mimeinfo.cache', 'prefix/share/icons/hicolor/icon-theme.cache'])
        self.assertIn(IDENTIFIER.encode(), read(icon_cache, 'rb'))
        self.assertIn(b'other-program', read(icon_cache, 'rb'))
        mime = read(os.path.join(entries, 'mimeinfo.cache'))
        self.assertIn('text/x-other=other.desktop;', mime)
        self.assertNotIn('gone.desktop', mime)

        removed = make_uninstall(self.prefix)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertNotIn(IDENTIFIER.encode(), read(icon_cache, 'rb'))
        self.assertIn(b'other-program', read(icon_cache, 'rb'))
        self.assertEqual(tree(self.root), before)

    def test_a_prefix_the_entry_would_have_to_quote_installs_nothing(self):
        for name in ['with blank', 'dollar$HOME', "quo'te"]:
            prefix = os.path.join(self.root, name)
            done = install(prefix)
            self.assertNotEqual(done.returncode, 0, name)
            self.assertIn('the prefix must be an absolute path of plain characters', done.stderr, name)
            self.assertFalse(os.path.exists(prefix), name)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
