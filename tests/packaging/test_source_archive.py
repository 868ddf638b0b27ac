"""`scripts/package deb` from a source tree without git: the committed tree as
`git archive HEAD` gives it (a release archive, a Debian source package),
unpacked into an empty directory outside any checkout. The version and
debian/changelog come from files that such a tree has; the .deb must come
out named and versioned as from the checkout."""

import os
import shutil
import subprocess
import tempfile

import pytest

ROOT = os.environ["CORVANE_SOURCE_DIR"]


def test_package_deb_from_a_tree_without_git():
    if shutil.which("git") is None or subprocess.run(
            ["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True).returncode != 0:
        pytest.skip("needs the git checkout to make the archive from")
    for tool in ("dpkg-buildpackage", "dh"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/install-deps package installs it)")
    tree = tempfile.mkdtemp(prefix="corvane-archive-")
    try:
        archive = subprocess.run(["git", "-C", ROOT, "archive", "HEAD"], capture_output=True,
                                 check=True).stdout
        subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
        assert not os.path.exists(os.path.join(tree, ".git"))
        # Outside any checkout: git, if asked, finds no repository here.
        assert subprocess.run(["git", "-C", tree, "rev-parse", "--show-toplevel"],
                              capture_output=True).returncode != 0
        run = subprocess.run([os.path.join(tree, "scripts", "package"), "deb"], capture_output=True,
                             text=True, timeout=3600, env=dict(os.environ, GIT_DIR="/nonexistent"))
        assert run.returncode == 0, run.stdout + run.stderr
        version = subprocess.run(["dpkg-parsechangelog", "-S", "Version", "-l",
                                  os.path.join(tree, "debian", "changelog")],
                                 capture_output=True, text=True, check=True).stdout.strip()
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        deb = os.path.join(tree, "build", "package", f"corvane-agent_{version}_{arch}.deb")
        assert os.path.isfile(deb), os.listdir(os.path.join(tree, "build", "package"))
        field = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True,
                               check=True).stdout.strip()
        assert field == version
        contents = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                                  check=True).stdout
        assert "./usr/bin/corvane-agent" in contents
        assert "./usr/share/man/man8/corvane-agent.8.gz" in contents
    finally:
        shutil.rmtree(tree, ignore_errors=True)
