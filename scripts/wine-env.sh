# Sourced by the scripts: a Wine prefix private to the build, quiet and without the .NET and
# HTML engines that a new prefix would otherwise ask to install.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX="$root/build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# Makes the prefix once and keeps one wineserver alive: Wine ends every service shortly after
# the last non-service Wine process exits.
wine_up() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  # A server left by an earlier Wine command would refuse a second, persistent one.
  wineserver -k 2>/dev/null || true
  wineserver -p
}

wine_down() {
  wineserver -k 2>/dev/null || true
}
