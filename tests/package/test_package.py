"""The Debian package as a host receives it: made by cpack from this build, unpacked into a
throw-away root with dpkg -x, its files and control fields checked and its program run."""
import json
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("STRIMLET_BUILD_DIR", os.path.join(ROOT, "build"))
EXTENSION = "usr/share/gnome-shell/extensions/front-window@strimlet"
EXPECTED_FILES = {
    "usr/bin/strimlet",
    "usr/share/applications/strimlet.desktop",
    f"{EXTENSION}/extension.js",
    f"{EXTENSION}/metadata.json",
    "usr/share/doc/strimlet/README.md",
    "usr/share/strimlet/schema/strimlet-line.schema.json",
}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    made = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True,
                          text=True, timeout=900)
    assert made.returncode == 0, f"cpack failed:\n{made.stdout}\n{made.stderr}"
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, f"cpack made {debs}"
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(debs[0]), str(root)], check=True, timeout=120)
    return debs[0], root


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def test_the_package_holds_exactly_the_files_a_host_needs(package):
    deb, root = package
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True,
                             text=True).stdout
    files = {line.split()[5][2:] for line in listing.splitlines() if not line.startswith("d")}
    assert files == EXPECTED_FILES
    for path, source in [("usr/share/doc/strimlet/README.md", "README.md"),
                         ("usr/share/strimlet/schema/strimlet-line.schema.json",
                          "schema/strimlet-line.schema.json")]:
        assert (root / path).read_bytes() == open(os.path.join(ROOT, source), "rb").read(), path


def test_the_desktop_entry_names_the_installed_program(package):
    _, root = package
    entry = (root / "usr/share/applications/strimlet.desktop").read_text()
    assert re.search(r'^Exec="/usr/bin/strimlet"$', entry, re.M), entry
    assert "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management" in entry


def shell_major():
    """The GNOME Shell the package is made for: the installed one, else the distribution's."""
    try:
        text = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True,
                              timeout=60).stdout
    except FileNotFoundError:
        text = subprocess.run(["apt-cache", "show", "--no-all-versions", "gnome-shell"],
                              capture_output=True, text=True, timeout=60).stdout
        text = re.search(r"^Version: (?:\d+:)?(\d+)", text, re.M).group(1)
    return int(re.search(r"(\d+)", text).group(1))


def test_the_gnome_shell_extension_is_the_variant_for_the_distributions_shell(package):
    _, root = package
    major = shell_major()
    variant = "43" if major < 45 else "45"
    metadata = json.loads((root / EXTENSION / "metadata.json").read_text())
    assert str(major) in metadata["shell-version"]
    source = os.path.join(ROOT, "extras/gnome-shell-extension", variant, "front-window@strimlet")
    assert (root / EXTENSION / "extension.js").read_bytes() == \
        open(os.path.join(source, "extension.js"), "rb").read()


def test_dependencies_are_computed_and_the_loaded_libraries_recommended(package):
    deb, _ = package
    depends = field(deb, "Depends")
    recommends = field(deb, "Recommends")
    # From dpkg-shlibdeps: versioned, and only what the program links.
    assert re.search(r"\blibc6 \(>= [\d.]+\)", depends), depends
    assert re.search(r"\blibxcb1\b", depends), depends
    for loaded in ("libpulse0", "libsystemd0"):
        assert loaded in recommends and loaded not in depends, (depends, recommends)


def test_the_unpacked_program_runs_and_reports_the_package_version(package):
    deb, root = package
    program = root / "usr/bin/strimlet"
    version = subprocess.run([str(program), "--version"], capture_output=True, text=True,
                             timeout=60)
    assert version.returncode == 0, version.stderr
    assert re.fullmatch(r"strimlet (\S+) \(envelope 2\.0\.0, observation 1\.0\.0\)\n",
                        version.stdout), version.stdout
    assert version.stdout.split()[1] == field(deb, "Version")
    pong = subprocess.run([str(program), "ping"], capture_output=True, text=True, timeout=60)
    assert (pong.returncode, pong.stdout) == (0, "pong\n")


def test_installs_to_several_prefixes_at_once_each_name_their_own_program(tmp_path):
    # A host's packaging may run cpack beside a `cmake --install` from the same build, and the
    # tests install to prefixes of their own in parallel: each desktop entry must name the
    # program of its own prefix, and no install may fail on another's files.
    prefixes = [tmp_path / f"prefix{i}" for i in range(6)]
    for round_ in range(20):
        runs = [subprocess.Popen(["cmake", "--install", BUILD, "--prefix", str(p)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                for p in prefixes]
        for p, run in zip(prefixes, runs):
            out, _ = run.communicate(timeout=300)
            assert run.returncode == 0, f"round {round_}, install to {p} failed:\n{out}"
        for p in prefixes:
            entry = (p / "share/applications/strimlet.desktop").read_text()
            assert f'Exec="{p}/bin/strimlet"' in entry, f"round {round_}, {p}:\n{entry}"
