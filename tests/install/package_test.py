"""The Debian package: built from the build tree with cpack, unpacked with
dpkg -x into a throwaway root, and checked as a user would meet it.

Usage: package_test.py BUILD_DIR [unittest arguments]
"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = ""

CLIENT = "usr/bin/varux-vpn"
NODE = "usr/sbin/varux-node"
PAGES = {
    "varux-vpn": "usr/share/man/man1/varux-vpn.1.gz",
    "varux-node": "usr/share/man/man8/varux-node.8.gz",
}
README = "usr/share/doc/varux-vpn/README.md"


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


def render(page):
    """The page as man shows it, and what man and groff complained about."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    shown = run("man", "--warnings=w", "-l", page, env=env)
    return shown.returncode, shown.stdout, shown.stderr


def plain(text):
    """Rendered text with groff's typographic hyphens and minus signs as '-'."""
    return text.replace("\u2010", "-").replace("\u2212", "-")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix=f"varux-package-{os.getpid()}-")
        out = os.path.join(cls.tmp.name, "out")
        try:
            built = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out)
            if built.returncode != 0:
                raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
            debs = glob.glob(os.path.join(out, "varux-vpn_*.deb"))
            if len(debs) != 1:
                raise AssertionError(f"want one varux-vpn_*.deb, found {debs}")
            cls.deb = debs[0]
            cls.root = os.path.join(cls.tmp.name, "root")
            subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        except BaseException:
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_control_names_the_runtime_dependencies(self):
        info = run("dpkg-deb", "-f", self.deb, "Package", "Architecture", "Depends")
        self.assertEqual(info.returncode, 0, info.stderr)
        fields = dict(line.split(": ", 1) for line in info.stdout.splitlines())
        self.assertEqual(fields["Package"], "varux-vpn")
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").stdout.strip())
        depends = {re.split(r"[\s(]", d.strip())[0] for d in fields["Depends"].split(",")}
        self.assertLessEqual({"libssl3", "libboost-json1.81.0", "iproute2"}, depends)

    def test_files_are_owned_by_root_with_usual_modes(self):
        listing = run("dpkg-deb", "-c", self.deb)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        entries = {}
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            entries[name.removeprefix("./")] = (mode, owner)
        for program in (CLIENT, NODE):
            self.assertEqual(entries[program], ("-rwxr-xr-x", "root/root"), program)
        for document in (*PAGES.values(), README):
            self.assertEqual(entries[document], ("-rw-r--r--", "root/root"), document)
        strays = [n for n in entries if not n.startswith("usr/") and n not in ("", "./")]
        self.assertEqual(strays, [], "everything lies below /usr")

    def test_client_runs_from_the_unpacked_root(self):
        program = self.path(CLIENT)
        ran = run(program, "-h", cwd=self.tmp.name)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stderr.splitlines()[0], f"Usage of {program}:")

    def test_pages_render_without_warnings(self):
        for name, page in PAGES.items():
            with self.subTest(page=name):
                status, shown, complaints = render(self.path(page))
                self.assertEqual(status, 0, complaints)
                self.assertEqual(complaints, "")
                self.assertRegex(shown.splitlines()[0], rf"^{name.upper()}\(\d\)")
                self.assertIn("NAME", shown)

    def test_pages_document_every_option_the_programs_list(self):
        client = run(self.path(CLIENT), "-h").stderr
        node = run(self.path(NODE), "-h")
        listed = {
            "varux-vpn": re.findall(r"^  (-[a-z][a-z-]*)", client, re.M),
            "varux-node": re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", node.stdout + node.stderr),
        }
        for name, options in listed.items():
            with self.subTest(page=name):
                self.assertTrue(options, "the program lists its options")
                # One long line per paragraph, so no option name is broken.
                env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="4000")
                shown = plain(run("man", "-l", self.path(PAGES[name]), env=env).stdout)
                missing = [o for o in options if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])", shown)]
                self.assertEqual(missing, [])


if __name__ == "__main__":
    BUILD_DIR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
