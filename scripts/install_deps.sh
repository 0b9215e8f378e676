#!/usr/bin/env bash
# Installs the Debian packages strimlet needs, only when some are missing. Needs root (or sudo)
# the first time on a fresh machine.
#   install_deps.sh --build  what building the program needs (the compiler and the libraries)
#   install_deps.sh --run    that and what the demo session, the report page and the Debian
#                            package need (the run command)
#   install_deps.sh [--test] all of that and what every test and benchmark needs: the
#                            desktops, the browsers, the sanitizer and libc++ toolchains (the
#                            test command, the default)
set -euo pipefail

set_name=test
case "${1:-}" in
    --build) set_name=build ;;
    --run) set_name=run ;;
    --test | "") set_name=test ;;
    *) echo "usage: $0 [--build|--run|--test]" >&2; exit 2 ;;
esac

# The run set: kept small, as a newcomer waits for it before seeing anything. Its build part
# comes first, so the run command can compile while the rest installs.
BUILD_PACKAGES=(
    # CMake reads the Wayland protocol XML of the two protocol packages
    g++ cmake ninja-build pkg-config lld libssl-dev
    libxcb1-dev libxcb-res0-dev libxcb-record0-dev libpulse-dev
    libwayland-dev libsystemd-dev wayland-protocols plasma-wayland-protocols
)
RUN_PACKAGES=(
    "${BUILD_PACKAGES[@]}"
    # the demo session: a virtual X server, a window manager, terminal windows, input, a
    # private sound server, Git
    xvfb openbox xterm xdotool x11-utils pulseaudio pulseaudio-utils git
    # the report page, and the Debian package (dpkg-shlibdeps, file). Matplotlib's font tools
    # take munkres or SciPy; naming munkres keeps SciPy and the Boost headers it drags in
    # (about 200 MB unpacked) out of the first install.
    python3 python3-matplotlib python3-munkres dpkg-dev file
)
# The run set goes in without its recommends, which would bring in what neither the build
# nor the demo uses (X font sets, Tk for matplotlib, PulseAudio's desktop modules, build-
# essential). The test set, with its recommends, names what the tests need.
TEST_PACKAGES=(
    # the formatting check: the version pins the format (scripts/check_format.sh)
    clang-format-14
    # unit tests and benchmarks
    libgtest-dev libgmock-dev nlohmann-json3-dev libbenchmark-dev libxcb-xtest0-dev clang
    libclang-rt-14-dev procps
    # the core and the unit tests again with LLVM's C++ library, as on Apple systems
    libc++-dev libc++abi-dev
    # the end-to-end tests
    x11-xserver-utils xinput python3-pytest python3-jsonschema locales
    # the Wayland tests: a headless compositor, native and XWayland clients
    sway foot xwayland wayland-utils wtype
    # the GNOME idle test types through Mutter's remote desktop interface from Python
    python3-gi gir1.2-glib-2.0 libglib2.0-bin
    # the schema checked by a second validator and by TypeScript (npm packages: tests/schema)
    nodejs
    # real programs named by their desktop entries (chromium also renders the report page in
    # its test), and a PipeWire sound server
    mousepad zenity chromium dbus-daemon pipewire wireplumber pipewire-pulse
    # the GNOME Shell tests: bus calls from the shell, a rogue bus client
    python3-dbus
    # whole-process comparisons
    hyperfine inotify-tools fswatch time
)
# Full desktops for the Wayland tests, headless, and the GNOME programs named on each desktop:
# without their recommends, which would pull in whole desktop environments.
TEST_LEAN_PACKAGES=(kwin-wayland gnome-shell gedit gnome-terminal)

if [ "$set_name" = build ]; then
    packages=()
    lean_packages=("${BUILD_PACKAGES[@]}")
    what="building"
elif [ "$set_name" = run ]; then
    packages=()
    lean_packages=("${RUN_PACKAGES[@]}")
    what="building and the demo"
else
    # Debian's nodejs leaves npm to a package of its own; other builds of nodejs bring it along.
    command -v npm >/dev/null || TEST_PACKAGES+=(npm)
    # The run set with its recommends here, as the tests have always had it (fonts and xauth
    # for the X server, among others).
    packages=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
    lean_packages=("${TEST_LEAN_PACKAGES[@]}")
    what="the tests"
fi

missing_of() {  # missing_of PACKAGE...: those not installed yet
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}
mapfile -t missing < <(missing_of ${packages[@]+"${packages[@]}"})
mapfile -t missing_lean < <(missing_of "${lean_packages[@]}")
[ ${#missing[@]} -eq 0 ] && [ ${#missing_lean[@]} -eq 0 ] && exit 0

all_missing="${missing[*]} ${missing_lean[*]}"
echo "==> Installing the Debian packages $what need: $all_missing"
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
    echo "==> Installing without their recommends: ${missing_lean[*]}"
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing_lean[@]}" \
        || { echo "error: installing ${missing_lean[*]} failed; see apt-get's message above" >&2; exit 1; }
fi
