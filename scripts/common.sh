# Shared by the scripts: install what the build needs, then configure and build through the
# presets in CMakePresets.json (build/<preset>).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# cmake and ctest find CMakePresets.json in the current folder.
cd "$root"

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'
}

# What a script needs is named first (ensure_packages and the ensure_* below) and installed in
# one apt round by install_needed, which build calls: on a fresh machine one 'apt-get update'.
needed=()

# ensure_packages PKG...: PKG is installed before the next build (or install_needed).
ensure_packages() {
    local p
    for p in "$@"; do
        installed "$p" || [[ " ${needed[*]} " == *" $p "* ]] || needed+=("$p")
    done
}

# as_root COMMAND...: as root, or through sudo.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_install() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

# install_needed: installs every package named so far that is missing, in one round.
install_needed() {
    [ ${#needed[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
        echo "$(basename "$0"): these Debian packages are missing: ${needed[*]}" >&2
        echo "Installing them needs root, and sudo is not installed. As root, run:" >&2
        echo "    apt-get update && apt-get install --no-install-recommends ${needed[*]}" >&2
        echo "then run $0 again." >&2
        exit 1
    fi
    echo "Installing: ${needed[*]}"
    as_root apt-get update -qq
    if ! apt_install "${needed[@]}"; then
        # Noto CJK cannot be had everywhere: WenQuanYi draws the captions too.
        [[ " ${needed[*]} " == *" fonts-noto-cjk "* ]] || return 1
        local p others=()
        for p in "${needed[@]}"; do [ "$p" = fonts-noto-cjk ] || others+=("$p"); done
        apt_install "${others[@]}" fonts-wqy-microhei
    fi
    needed=()
}

# The Chinese captions need a Simplified Chinese font; Noto CJK first, WenQuanYi if Noto cannot be had.
ensure_cjk_font() {
    installed fonts-noto-cjk || installed fonts-wqy-microhei && return 0
    ensure_packages fonts-noto-cjk
}

ensure_build_tools() {
    ensure_packages g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev fontconfig
    # The map tests (ctest -L map) are Python scripts over the sources.
    ensure_packages python3
    # The logs free the layouts of lines scrolled past through the text document's private header.
    ensure_packages qt6-base-private-dev
    # Qt's own translations: the logs' context menus and the file dialog follow the locale.
    ensure_packages qt6-translations-l10n
    # The console's own captions are translated with Qt's tools (lrelease, and CMake's
    # qt_add_translations from qt6-tools-dev).
    ensure_packages qt6-l10n-tools qt6-tools-dev
    # Control pictures (U+2400 on), which the logs show for control characters.
    ensure_packages fonts-freefont-ttf
    ensure_cjk_font
}

# The Python package's own tests (ctest -L python) run under Debian's pytest, and show how
# pytest-xdist spreads a suite over gateways.
ensure_python_test_tools() {
    ensure_packages python3-pytest python3-pytest-xdist
}

# The sanitize and fuzz presets build with clang and link its sanitizer and libFuzzer run-times.
ensure_clang() {
    ensure_packages clang libclang-rt-dev
}

# CPack's Debian generator runs dpkg-shlibdeps and file.
ensure_packaging_tools() {
    ensure_packages dpkg-dev file
}

# The package test also runs the desktop's validators and lintian on the .deb.
ensure_package_test_tools() {
    ensure_packaging_tools
    ensure_packages desktop-file-utils appstream lintian
}

# The window tests' second pass and the benchmarks run on a real X server: Xvfb, and the xcb
# platform plugin that Qt's run-time packages bring.
ensure_x_server() {
    ensure_packages xvfb qt6-qpa-plugins
}

# The benchmarks count instructions under valgrind's callgrind, through its client requests
# (valgrind/callgrind.h, in the same package).
ensure_profiling_tools() {
    ensure_packages valgrind
}

# on_xvfb COMMAND...: runs COMMAND with DISPLAY set to a new Xvfb on a free display, with a
# screen wide enough for the window at its usual place, then stops that server. COMMAND finds
# the server's pid in QM_XVFB_PID, to read what the server's CPU time the drawing costs.
on_xvfb() {
    local fifo display xvfb_pid status=0
    fifo=$(mktemp -u) && mkfifo "$fifo"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x900x24 3>"$fifo" 2>/dev/null &
    xvfb_pid=$!
    read -r display <"$fifo"
    rm -f "$fifo"
    DISPLAY=":$display" QM_XVFB_PID=$xvfb_pid "$@" || status=$?
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    return "$status"
}

# build PRESET [targets...]: configures with the preset, then builds its targets, or the ones given.
build() {
    local preset=$1; shift
    install_needed
    cmake --preset "$preset" >/dev/null || return
    if [ $# -gt 0 ]; then
        cmake --build --preset "$preset" --target "$@"
    else
        cmake --build --preset "$preset"
    fi
}
