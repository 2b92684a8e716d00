#!/usr/bin/env bash
# Prints the Debian archive this machine's apt uses, for debootstrap: the first URI of a "deb"
# source of a release itself (a suite such as "bookworm" or "stable", not "-updates" or
# "-security"), from the deb822 files in /etc/apt/sources.list.d/*.sources, else from the one-line
# /etc/apt/sources.list and /etc/apt/sources.list.d/*.list. MARROWFEN_DEBIAN_MIRROR overrides it.
#   scripts/debian-mirror.sh
set -euo pipefail

if [ -n "${MARROWFEN_DEBIAN_MIRROR:-}" ]; then
  echo "$MARROWFEN_DEBIAN_MIRROR"
  exit 0
fi

shopt -s nullglob
deb822=(/etc/apt/sources.list.d/*.sources)
one_line=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)

mirror=
if [ ${#deb822[@]} -gt 0 ]; then
  # Stanzas are separated by blank lines; field names are case-insensitive.
  mirror=$(awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && enabled !~ /^(no|false|0)$/ && uris != "" && release) {
        split(uris, u, " ")
        print u[1]
        found = 1
        exit
      }
      types = ""; uris = ""; enabled = ""; release = 0
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      name = tolower($1)
      value = $0
      sub(/^[^:]*:[ \t]*/, "", value)
      if (name == "types:") types = value
      else if (name == "uris:") uris = value
      else if (name == "enabled:") enabled = tolower(value)
      else if (name == "suites:") {
        n = split(value, s, " ")
        for (i = 1; i <= n; i++) if (s[i] !~ /[-\/]/) release = 1
      }
    }
    END { if (!found) flush() }
  ' "${deb822[@]}")
fi
if [ -z "$mirror" ]; then
  for file in "${one_line[@]}"; do
    [ -f "$file" ] || continue
    # deb [options] URI SUITE COMPONENT...
    mirror=$(sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" |
      awk '$1 == "deb" && $3 !~ /[-\/]/ { print $2; exit }')
    [ -z "$mirror" ] || break
  done
fi
if [ -z "$mirror" ]; then
  echo "debian-mirror.sh: no Debian release source in this machine's apt sources" >&2
  echo "  (set MARROWFEN_DEBIAN_MIRROR to the archive's URL)" >&2
  exit 1
fi
echo "$mirror"
