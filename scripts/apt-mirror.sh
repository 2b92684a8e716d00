#!/usr/bin/env bash
# Sourced by the scripts that fetch from Debian's archive outside apt itself (debootstrap, a
# deb-src entry): debian_mirror prints the archive URI this machine's apt already uses, the first
# URIs: of a deb822 /etc/apt/sources.list.d/*.sources stanza, or the URI of a one-line
# /etc/apt/sources.list entry, whose suites are the release's own (not -security). It fails with
# a message when apt names none.

debian_mirror() {
  local uri=""
  local files=()
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  if [ ${#files[@]} -gt 0 ]; then
    # One stanza per paragraph; Enabled: no stanzas and deb-src-only stanzas do not count.
    uri=$(awk '
      function flush() {
        if (uris != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && enabled != "no" && suites != "" && suites !~ /-security/) {
          split(uris, u, /[ \t]+/); print u[1]; found = 1; exit
        }
        uris = ""; types = ""; suites = ""; enabled = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "uris:" { sub(/^[^:]*:[ \t]*/, ""); uris = $0 }
      tolower($1) == "types:" { sub(/^[^:]*:[ \t]*/, ""); types = $0 }
      tolower($1) == "suites:" { sub(/^[^:]*:[ \t]*/, ""); suites = $0 }
      tolower($1) == "enabled:" { sub(/^[^:]*:[ \t]*/, ""); enabled = tolower($0) }
      END { if (!found) flush() }
    ' "${files[@]}")
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    # deb [options] URI suite components...
    uri=$(sed -n -E 's/^[ \t]*deb[ \t]+(\[[^]]*\][ \t]+)?([^ \t]+)[ \t]+([^ \t]+).*/\2 \3/p' /etc/apt/sources.list |
      awk '$2 !~ /-security/ { print $1; exit }')
  fi
  if [ -z "$uri" ]; then
    echo "no Debian archive found in this machine's apt sources (/etc/apt/sources.list.d/*.sources or /etc/apt/sources.list); add one, or set MARROWFEN_DEBIAN_MIRROR" >&2
    return 1
  fi
  echo "${uri%/}"
}
