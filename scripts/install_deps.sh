#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing strimlet need, only when
# some are missing. Needs root (or sudo) the first time on a fresh machine.
set -euo pipefail

PACKAGES=(
    # build
    g++ cmake ninja-build pkg-config lld libssl-dev
    # the formatting check: the version pins the format (scripts/check_format.sh)
    clang-format-14
    libxcb1-dev libxcb-res0-dev libxcb-record0-dev libxcb-xtest0-dev libpulse-dev
    libwayland-dev libsystemd-dev
    # unit tests and benchmarks
    libgtest-dev libgmock-dev nlohmann-json3-dev libbenchmark-dev clang libclang-rt-14-dev procps
    # the core and the unit tests again with LLVM's C++ library, as on Apple systems
    libc++-dev libc++abi-dev
    # the virtual desktop and the end-to-end tests
    xvfb openbox xterm xdotool x11-utils x11-xserver-utils xinput pulseaudio pulseaudio-utils git
    python3 python3-pytest python3-jsonschema locales
    # the Wayland tests: a headless compositor, native and XWayland clients
    sway foot xwayland wayland-utils wayland-protocols plasma-wayland-protocols wtype
    # the GNOME idle test types through Mutter's remote desktop interface from Python
    python3-gi gir1.2-glib-2.0 libglib2.0-bin
    # the schema checked by a second validator and by TypeScript (npm packages: tests/schema)
    nodejs
    # real programs named by their desktop entries, and a PipeWire sound server
    mousepad zenity chromium dbus-daemon pipewire wireplumber pipewire-pulse
    # the GNOME Shell tests: bus calls from the shell, a rogue bus client
    libglib2.0-bin python3-dbus
    # whole-process comparisons
    hyperfine inotify-tools fswatch time
)
# Debian's nodejs leaves npm to a package of its own; other builds of nodejs bring it along.
command -v npm >/dev/null || PACKAGES+=(npm)
# Full desktops for the Wayland tests, headless: without their recommends, which would pull in
# whole desktop environments.
LEAN_PACKAGES=(kwin-wayland gnome-shell)

missing_of() {  # missing_of PACKAGE...: those not installed yet
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}
mapfile -t missing < <(missing_of "${PACKAGES[@]}")
mapfile -t missing_lean < <(missing_of "${LEAN_PACKAGES[@]}")
[ ${#missing[@]} -eq 0 ] && [ ${#missing_lean[@]} -eq 0 ] && exit 0

all_missing="${missing[*]} ${missing_lean[*]}"
echo "==> Installing missing Debian packages: $all_missing"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "error: packages are missing and this is not root; run this script as root or install: $all_missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=900 || { echo "error: apt-get update failed; check the network and the package sources" >&2; exit 1; }
if [ ${#missing[@]} -gt 0 ]; then
    "${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${missing[@]}" \
        || { echo "error: installing ${missing[*]} failed; see apt-get's message above" >&2; exit 1; }
fi
if [ ${#missing_lean[@]} -gt 0 ]; then
    echo "==> Installing the headless desktops without their recommends: ${missing_lean[*]}"
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing_lean[@]}" \
        || { echo "error: installing ${missing_lean[*]} failed; see apt-get's message above" >&2; exit 1; }
fi
