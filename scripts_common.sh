# Shared by run.sh, test.sh and CI. OSTRID_TOP is the source tree.

# ostrid_install_packages [extra packages...]: installs the Debian packages
# the build needs, and the extra ones, when they are missing (as root, or
# through sudo when it is available).
ostrid_install_packages() {
  local pkgs="cmake g++ make pkg-config libgtest-dev libgmock-dev libsqlite3-dev libbenchmark-dev libcpp-httplib-dev
    nlohmann-json3-dev iproute2 util-linux smstools $*"
  local missing=""
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "Installing missing packages:$missing"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
      echo "error: missing packages:$missing (run as root or install them)" >&2; return 1
    fi
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q || return 1
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing || return 1
}

# ostrid_install_browser: installs Debian's chromium for the tests labelled
# "browser" when it is missing (large, so only the test run asks for it).
# When it cannot be installed those tests skip, saying so.
ostrid_install_browser() {
  command -v chromium >/dev/null 2>&1 && return 0
  ostrid_install_packages chromium || echo "note: chromium could not be installed; the browser tests will skip" >&2
  return 0
}

# ostrid_configure DIR [cmake args...]: configures DIR. Its progress report
# is shown only when configuring fails; warnings and errors always are.
ostrid_configure() {
  local dir="$1"; shift
  local out
  out="$(mktemp)" || return 1
  if ! cmake -S "$OSTRID_TOP" -B "$dir" "$@" >"$out"; then
    cat "$out" >&2
    rm -f "$out"
    echo "error: configuring $dir failed" >&2
    return 1
  fi
  rm -f "$out"
}

# ostrid_build DIR [cmake args...]: configures and builds into DIR.
ostrid_build() {
  local dir="$1"; shift
  ostrid_configure "$dir" "$@" || return 1
  cmake --build "$dir" -j "$(nproc)" || return 1
}
