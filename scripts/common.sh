# Shared by scripts/run and scripts/test: install what the build needs, then configure and build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'
}

# ensure_packages PKG...: installs the Debian packages that are missing.
ensure_packages() {
    local missing=() p
    for p in "$@"; do installed "$p" || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Chinese captions need a Simplified Chinese font; Noto CJK first, WenQuanYi if Noto cannot be had.
ensure_cjk_font() {
    installed fonts-noto-cjk || installed fonts-wqy-microhei && return 0
    ensure_packages fonts-noto-cjk || ensure_packages fonts-wqy-microhei
}

ensure_build_tools() {
    ensure_packages g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev fontconfig
    # Qt's own translations: the logs' context menus and the file dialog follow the locale.
    ensure_packages qt6-translations-l10n
    # The package test builds the .deb (dpkg-shlibdeps, file) and runs the desktop's validators.
    ensure_packages dpkg-dev file desktop-file-utils appstream
    ensure_cjk_font
}

# configure DIR [cmake options...]
configure() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@"
}

# build DIR [cmake options...]: configures, then builds every target.
build() {
    configure "$@"
    cmake --build "$1"
}
