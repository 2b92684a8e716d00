#!/usr/bin/env bash
# Builds what it needs and writes the installers to build/packages/:
#   MarrowfenHelperService-<version>-x64.msi          (wixl, from packaging/windows/)
#   marrowfen-helper-service_<version>_amd64.deb       (dpkg-deb, from packaging/debian/)
#
#   scripts/package.sh [msi|deb|all] [--version X.Y.Z] [--windows-exe FILE] [--out DIR] [--no-build]
#
# The version is the CMake project version unless --version says otherwise (the tests build a
# second, newer MSI that way); --windows-exe puts another exe into the MSI; --no-build packages
# what build/ holds, built before by scripts/build.sh. SHA256SUMS beside the packages holds the
# checksums of every package in the folder.
#
# The exe, and then the MSI that holds it, are signed with Authenticode (SHA-256, osslsigncode)
# when the environment names a certificate:
#   MARROWFEN_SIGN_PKCS12          a PKCS#12 file (.p12/.pfx) with the code-signing certificate,
#                                  its key and the chain
#   MARROWFEN_SIGN_PASSWORD_FILE   a file that holds that file's password, on one line
#   MARROWFEN_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server (optional; without one the
#                                  signature is valid only as long as the certificate)
# Without the first two the MSI is unsigned, and a line on standard error says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

what=all
version=
windows_exe=
out=$root/build/packages
no_build=
while [ $# -gt 0 ]; do
  case "$1" in
    msi | deb | all) what=$1 ;;
    --version) version=${2:?--version needs a value}; shift ;;
    --windows-exe) windows_exe=${2:?--windows-exe needs a value}; shift ;;
    --out) out=${2:?--out needs a value}; shift ;;
    --no-build) no_build=yes ;;
    *)
      echo "usage: $0 [msi|deb|all] [--version X.Y.Z] [--windows-exe FILE] [--out DIR] [--no-build]" >&2
      exit 2
      ;;
  esac
  shift
done
# Paths given are from the caller's directory.
[ -z "$windows_exe" ] || windows_exe=$(realpath "$windows_exe")
out=$(realpath -m "$out")
cd "$root"

case "$what" in
  msi) build=windows ;;
  deb) build=linux ;;
  *) build=all ;;
esac
[ -n "$no_build" ] || bash scripts/build.sh "$build" >/dev/null

if [ -z "$version" ]; then
  cache=build/linux/CMakeCache.txt
  [ "$build" = windows ] && cache=build/windows/CMakeCache.txt
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
fi
# The version names files and goes into both package formats; MSI allows major and minor up to
# 255 and build up to 65535.
if ! [[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || ((10#${BASH_REMATCH[1]} > 255 ||
  10#${BASH_REMATCH[2]} > 255 || 10#${BASH_REMATCH[3]} > 65535)); then
  echo "package.sh: version '$version' is not MAJOR.MINOR.BUILD within 255.255.65535" >&2
  exit 1
fi

sign=
if [ "$what" != deb ]; then
  if [ -n "${MARROWFEN_SIGN_PKCS12:-}${MARROWFEN_SIGN_PASSWORD_FILE:-}" ]; then
    for setting in MARROWFEN_SIGN_PKCS12 MARROWFEN_SIGN_PASSWORD_FILE; do
      [ -r "${!setting:-}" ] || {
        echo "package.sh: $setting must name a readable file (signing needs both settings)" >&2
        exit 1
      }
    done
    command -v osslsigncode >/dev/null || {
      echo "package.sh: signing needs osslsigncode (bash scripts/install-deps.sh)" >&2
      exit 1
    }
    sign=yes
    [ -n "${MARROWFEN_SIGN_TIMESTAMP_URL:-}" ] ||
      echo "package.sh: MARROWFEN_SIGN_TIMESTAMP_URL is not set: the signatures carry no timestamp and expire with the certificate" >&2
  else
    echo "package.sh: UNSIGNED: MARROWFEN_SIGN_PKCS12 and MARROWFEN_SIGN_PASSWORD_FILE are not set, so neither the exe nor the MSI is signed" >&2
  fi
fi

mkdir -p "$out"
work=$(mktemp -d "$root/build/package-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# File dates inside the packages: the last commit's, so a rebuild of one commit gives the same files.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

# authenticode IN OUT: OUT is IN signed with the configured certificate. The password goes from
# its file to osslsigncode directly (-readpass), never through a command line or a variable.
authenticode() {
  local args=(sign -pkcs12 "$MARROWFEN_SIGN_PKCS12" -readpass "$MARROWFEN_SIGN_PASSWORD_FILE" -h sha256
    -n "Marrowfen Helper Service")
  [ -z "${MARROWFEN_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$MARROWFEN_SIGN_TIMESTAMP_URL")
  if ! osslsigncode "${args[@]}" -in "$1" -out "$2" >"$work/sign.log" 2>&1 || [ ! -s "$2" ]; then
    sed 's/^/  /' "$work/sign.log" >&2
    echo "package.sh: signing $(basename "$1") failed" >&2
    exit 1
  fi
}

build_msi() {
  local exe=${windows_exe:-build/windows/src/MarrowfenHelperService.exe}
  [ -f "$exe" ] || {
    echo "package.sh: no exe at $exe" >&2
    exit 1
  }
  # The exe is signed before it goes into the MSI: the installed file carries its own signature.
  # The cabinet keeps the file's date, so that is the commit's too.
  mkdir -p "$work/exe"
  if [ -n "$sign" ]; then
    authenticode "$exe" "$work/exe/MarrowfenHelperService.exe"
  else
    cp "$exe" "$work/exe/MarrowfenHelperService.exe"
  fi
  exe=$work/exe/MarrowfenHelperService.exe
  touch -d "@$SOURCE_DATE_EPOCH" "$exe"
  # wixl takes no absolute Source paths; relative ones are from here.
  exe=$(realpath --relative-to=. "$exe")
  local msi=$out/MarrowfenHelperService-$version-x64.msi
  # wixl may fail without a non-zero exit code; only a file it wrote counts.
  wixl -a x64 -D Version="$version" -D ServiceExe="$exe" -o "$work/service.msi" \
    packaging/windows/MarrowfenHelperService.wxs
  [ -s "$work/service.msi" ] || {
    echo "package.sh: wixl wrote no MSI" >&2
    exit 1
  }
  # wixl cannot mark a property Secure. Without that, Windows Installer drops SERVICEACCOUNT from
  # the command line of an install that elevates through UAC, and the service quietly runs as
  # LocalSystem; so it joins the secure list here.
  local secure
  secure=$(msiinfo export "$work/service.msi" Property | tr -d '\r' | sed -n 's/^SecureCustomProperties\t//p')
  msibuild "$work/service.msi" -q "UPDATE \`Property\` SET \`Value\` = 'SERVICEACCOUNT${secure:+;$secure}'
    WHERE \`Property\` = 'SecureCustomProperties'"
  # Tables are read whole before they are searched: grep -q on msiinfo's pipe would end it early
  # by SIGPIPE now and then, and pipefail take that for a failure.
  local table
  table=$(msiinfo export "$work/service.msi" Property)
  grep -q $'^SecureCustomProperties\tSERVICEACCOUNT' <<<"$table" || {
    echo "package.sh: SERVICEACCOUNT is not in SecureCustomProperties" >&2
    exit 1
  }
  # Nor has wixl an element for a service's failure actions (Windows Installer 5's
  # MsiServiceConfigFailureActions table, carried out by MsiConfigureServices between installing
  # and starting the service): restart 5 s after the first and the second failure, nothing after
  # the third, the count reset after a day. Event 5: at install and at reinstall.
  msibuild "$work/service.msi" -i packaging/windows/MsiServiceConfigFailureActions.idt
  msibuild "$work/service.msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
    VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
  # wixl writes an expandable value as a plain string; "#%" makes it REG_EXPAND_SZ, the type the
  # event log reads EventMessageFile as.
  msibuild "$work/service.msi" -q "UPDATE \`Registry\` SET \`Value\` = '#%[#ServiceExe]'
    WHERE \`Name\` = 'EventMessageFile'"
  table=$(msiinfo export "$work/service.msi" Registry)
  grep -q $'\tEventMessageFile\t#%\\[#ServiceExe\\]\t' <<<"$table" || {
    echo "package.sh: EventMessageFile is not REG_EXPAND_SZ" >&2
    exit 1
  }
  # The summary's creation and save times are wixl's clock; they become the commit's (msitools
  # reads and writes them in local time). What still differs between two builds of one commit are
  # the product and package codes, new GUIDs each time, and the signatures, which hold their time.
  local when
  local -x TZ=UTC
  when=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y/%m/%d %H:%M:%S')
  mkdir -p "$work/summary"
  msiinfo export "$work/service.msi" _SummaryInformation | tr -d '\r' |
    sed -E "s#^(12|13)\t.*#\1\t$when#" | sed 's/$/\r/' >"$work/summary/_SummaryInformation.idt"
  msibuild "$work/service.msi" -i "$work/summary/_SummaryInformation.idt"
  [ "$(msiinfo export "$work/service.msi" _SummaryInformation | tr -d '\r' | grep -cP "^1[23]\t\Q$when\E\$")" = 2 ] || {
    echo "package.sh: the MSI's summary times are not the commit's" >&2
    exit 1
  }
  if [ -n "$sign" ]; then
    authenticode "$work/service.msi" "$work/signed.msi"
    mv "$work/signed.msi" "$work/service.msi"
  fi
  mv "$work/service.msi" "$msi"
  echo "$msi"
}

build_deb() {
  local name=marrowfen-helper-service
  local deb=$out/${name}_${version}_amd64.deb
  local tree=$work/deb
  local doc=$tree/usr/share/doc/$name
  # The release's folder for units: /lib/systemd/system on Debian 12, /usr/lib/systemd/system on 13.
  local unitdir
  unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
  if [ -z "$unitdir" ]; then
    echo "package.sh: pkg-config names no systemdsystemunitdir (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  install -d "$tree/DEBIAN" "$tree/usr/sbin" "$tree$unitdir" "$doc" "$tree/usr/share/man/man8"
  install -m 0755 build/linux/src/$name "$tree/usr/sbin/$name"
  # As dh_strip does: no debug symbols, no build notes.
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/usr/sbin/$name"
  install -m 0644 packaging/debian/$name.service "$tree$unitdir/$name.service"
  install -m 0644 packaging/debian/copyright "$doc/copyright"
  # The override is for a tag that Debian 12's lintian has and later ones dropped.
  local tag=package-supports-alternative-init-but-no-init.d-script
  if ! command -v lintian-explain-tags >/dev/null || lintian-explain-tags "$tag" >/dev/null 2>&1; then
    install -d "$tree/usr/share/lintian/overrides"
    sed "s#@UNIT@#${unitdir#/}/$name.service#" packaging/debian/lintian-overrides \
      >"$tree/usr/share/lintian/overrides/$name"
    chmod 0644 "$tree/usr/share/lintian/overrides/$name"
  fi
  gzip -9n <packaging/debian/$name.8 >"$tree/usr/share/man/man8/$name.8.gz"
  # The version exists only in CMake, so the changelog entry for it is written here. A package
  # without a Debian revision is native, and its Debian changelog is changelog.gz.
  {
    echo "$name ($version) unstable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- $(sed -n 's/^Maintainer: //p' packaging/debian/control)  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$tree/usr/share/man/man8/$name.8.gz" "$doc/changelog.gz"
  install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$tree/DEBIAN/"

  # dpkg-shlibdeps wants a source tree around it to read the package list from.
  mkdir -p "$work/shlibs/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" >"$work/shlibs/debian/control"
  local depends
  depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$tree/usr/sbin/$name" | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || {
    echo "package.sh: dpkg-shlibdeps found no dependencies" >&2
    exit 1
  }
  # As dpkg-gencontrol counts it, and the same on every file system: a KiB for each folder and
  # link, and each file's size in KiB, rounded up.
  local size
  # Everything but DEBIAN/: the unit is under lib/ on Debian 12 and under usr/lib/ on Debian 13.
  size=$(cd "$tree" && find . -mindepth 1 \( -path ./DEBIAN -prune \) -o -printf '%y %s\n' |
    awk '{ n += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print n }')
  sed -e "s/@VERSION@/$version/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    packaging/debian/control >"$tree/DEBIAN/control"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf "%P\n" | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
  chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$work/package.deb" >/dev/null
  mv "$work/package.deb" "$deb"
  echo "$deb"
}

if [ "$what" != deb ]; then build_msi; fi
if [ "$what" != msi ]; then build_deb; fi
# Every package in the folder, written now or before: sha256sum -c SHA256SUMS checks them.
(
  cd "$out"
  shopt -s nullglob
  packages=(*.msi *.deb)
  sha256sum -- "${packages[@]}" >SHA256SUMS.new
  mv SHA256SUMS.new SHA256SUMS
)
