#!/usr/bin/env bash
# The Debian package: built from a build tree by CPack, installed by dpkg into a scratch root (the
# maintainer scripts run without chroot, on $DPKG_ROOT), checked file by file, used by root, by a member
# of the capture group and by a user outside it, attacked by the member through the environment (no
# process that runs the member's code holds a capability), then removed and purged, and checked again.
# The group outlives a remove, with its members, and goes with the purge. lintian finds no error in the
# package.
# Usage: package_test.sh BUILD_DIR BUILT_KELVANE_CLI PROGRAM...
# PACKAGE_MAN_PAGES names the manual pages the build made (kelvane-cli.1.gz ...), which the package holds.
set -euo pipefail

build=$(realpath "$1")
built_cli=$(realpath "$2")
shift 2
programs=("$@")
group=kelvane-capture
nobody=65534
source_dir=$(realpath "$(dirname "$0")/../..")

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || skip "needs root: the package's scripts change owners and set capabilities"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps file getcap setcap groupadd groupdel setpriv sha256sum \
    desktop-file-validate lintian gzip cc /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done

# Outside the build tree: users other than root run the programs in the scratch root, and a checkout
# may lie under a folder they cannot enter (mktemp -d makes 0700 ones).
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-package-test.$$.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
root=$work/root

# The package, built as `make package` builds it, in a folder of this test's own.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack could not build the package"; }
debs=("$work"/out/kelvane_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "not one kelvane_*.deb from cpack: ${debs[*]}"
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == kelvane ]] || fail "the package is not named kelvane"
depends=$(dpkg-deb -f "$deb" Depends)
wanted_depends=(libpcap0.8 libcap-ng0 passwd libcap2-bin)
[[ " ${programs[*]} " == *" kelvane "* ]] && wanted_depends+=(libqt6widgets6)
for dep in "${wanted_depends[@]}"; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done

[[ ", $(dpkg-deb -f "$deb" Recommends)," == *", bash-completion,"* ]] ||
  fail "Recommends lacks bash-completion: $(dpkg-deb -f "$deb" Recommends)"
# Errors fail; the warnings are printed, for the log.
# Its caches go into the test's folder, which goes with it.
mkdir -p "$work/lintian-tmp"
TMPDIR="$work/lintian-tmp" lintian --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1 || true
cat "$work/lintian.out"
! grep -q '^E: ' "$work/lintian.out" || fail "lintian finds errors in the package"

# The scratch root: an empty dpkg database, and the group files that groupadd and groupdel edit.
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root/etc"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*::\n' >"$root/etc/gshadow"
host_groups=$(sha256sum /etc/group /etc/gshadow)

# The scratch root has none of the package's libraries in its database, hence --force-depends.
root_dpkg() {
  dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends "$@" \
    >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg $* in the scratch root"; }
}
group_line() { grep "^$group:" "$root/etc/$1" || true; }
host_untouched() {
  [[ $(sha256sum /etc/group /etc/gshadow) == "$host_groups" ]] || fail "this system's groups changed"
}

# Installed twice: the second time as an upgrade does it, over the files of the first.
root_dpkg --install "$deb"
root_dpkg --install "$deb"
host_untouched

line=$(group_line group)
[[ $line =~ ^$group:x:([0-9]+):$ ]] || fail "no group $group in the scratch root's /etc/group: '$line'"
gid=${BASH_REMATCH[1]}
((gid < 1000)) || fail "$group is not a system group: gid $gid"
[[ -n $(group_line gshadow) ]] || fail "no group $group in the scratch root's /etc/gshadow"

# Every file of the package: owner, group, mode (octal) and capabilities ("-" for none); the links on
# the PATH, each to its program.
helper=/usr/libexec/kelvane/kelvane-capture
expected=("$helper  0 $gid  750 cap_net_raw=ep")
links=()
for program in "${programs[@]}"; do
  expected+=("/usr/libexec/kelvane/$program  0 0  755 -")
  links+=("/usr/bin/$program")
  target=$(readlink "$root/usr/bin/$program") || fail "/usr/bin/$program is not a link"
  [[ $target == "../libexec/kelvane/$program" ]] || fail "/usr/bin/$program links to '$target'"
done
if [[ " ${programs[*]} " == *" kelvane "* ]]; then
  expected+=("/usr/share/applications/kelvane.desktop          0 0 644 -"
             "/usr/share/icons/hicolor/32x32/apps/kelvane.png  0 0 644 -")
fi
expected+=("/usr/share/bash-completion/completions/kelvane-cli  0 0 644 -"
           "/usr/share/zsh/vendor-completions/_kelvane-cli     0 0 644 -"
           "/usr/lib/systemd/system/kelvane.service            0 0 644 -"
           "/etc/default/kelvane                               0 0 644 -")
for page in ${PACKAGE_MAN_PAGES:-}; do
  expected+=("/usr/share/man/man1/$page  0 0 644 -")
done
docs=(README.md docs/report.md docs/scale.md docs/accuracy.md docs/serve.md)
for doc in copyright changelog.gz "${docs[@]}"; do
  expected+=("/usr/share/doc/kelvane/$doc  0 0 644 -")
done
clickhouse=(tables.sql scan.sql verdict.sql load-partial.sh)
for file in "${clickhouse[@]}"; do
  mode=644
  [[ $file == *.sh ]] && mode=755
  expected+=("/usr/share/kelvane/clickhouse/$file  0 0 $mode -")
done
expected_paths=("${links[@]}")
for entry in "${expected[@]}"; do
  read -r path uid want_gid mode caps <<<"$entry"
  expected_paths+=("$path")
  [[ -f $root$path && ! -L $root$path ]] || fail "$path is not installed"
  got=$(stat -c '%u %g %a' "$root$path")
  [[ $got == "$uid $want_gid $mode" ]] || fail "$path: owner, group, mode are $got, not $uid $want_gid $mode"
  got_caps=$(getcap "$root$path")
  got_caps=${got_caps#"$root$path"}
  got_caps=${got_caps# }
  [[ ${got_caps:--} == "$caps" ]] || fail "$path: capabilities '${got_caps}', not '$caps'"
done
listed=$(dpkg --root="$root" --listfiles kelvane | while read -r path; do
  [[ -f $root$path ]] && echo "$path"
done | sort)
[[ $listed == "$(printf '%s\n' "${expected_paths[@]}" | sort)" ]] ||
  fail "the package's files differ from the expected ones: $listed"
[[ $(getcap -r "$root") == "$root$helper cap_net_raw=ep" ]] ||
  fail "files other than the helper carry capabilities: $(getcap -r "$root")"
if [[ " ${programs[*]} " == *" kelvane "* ]]; then
  [[ $(file -b "$root/usr/share/icons/hicolor/32x32/apps/kelvane.png") == "PNG image data, 32 x 32,"* ]] ||
    fail "the icon is not a 32 x 32 PNG"
  grep -qx 'Name=Kelvane' "$root/usr/share/applications/kelvane.desktop" || fail "the desktop entry lacks Name=Kelvane"
  desktop-file-validate "$root/usr/share/applications/kelvane.desktop" || fail "the desktop entry is not valid"
fi
for page in ${PACKAGE_MAN_PAGES:-}; do
  [[ $(file -b "$root/usr/share/man/man1/$page") == "gzip compressed data"* ]] || fail "$page is not gzip-compressed"
done
# The service is installed, its options file is the administrator's, and nothing enables it.
[[ $(dpkg-query --root="$root" --control-show kelvane conffiles) == /etc/default/kelvane* ]] ||
  fail "/etc/default/kelvane is not a conffile of the package"
[[ -z $(find "$root/etc" -path '*systemd*' -name 'kelvane*') ]] || fail "the installed service is enabled"

# The documents and the ClickHouse files as they stand in the sources; the changelog's newest entry is
# this version's, the copyright in the machine-readable form.
for doc in "${docs[@]}"; do
  cmp -s "$source_dir/$doc" "$root/usr/share/doc/kelvane/$doc" || fail "/usr/share/doc/kelvane/$doc differs from $doc"
done
for file in "${clickhouse[@]}"; do
  cmp -s "$source_dir/contrib/clickhouse/$file" "$root/usr/share/kelvane/clickhouse/$file" ||
    fail "/usr/share/kelvane/clickhouse/$file differs from contrib/clickhouse/$file"
done
newest=$(gzip -dc "$root/usr/share/doc/kelvane/changelog.gz" | head -n 1)
[[ $newest == "kelvane ($(dpkg-deb -f "$deb" Version)) "* ]] ||
  fail "the changelog's newest entry '$newest' is not of version $(dpkg-deb -f "$deb" Version)"
[[ $(head -n 1 "$root/usr/share/doc/kelvane/copyright") == \
   "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "the copyright file is not in the machine-readable form"

# The installed tool for root, for a user outside the group and for a member of it, who captures
# through the helper (here on loopback for a second).
version=$("$built_cli" --version)
as_outsider=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups)
as_member=(setpriv --reuid="$nobody" --regid="$nobody" --groups="$gid")
cli=$root/usr/bin/kelvane-cli
for runner in "" "${as_outsider[*]}" "${as_member[*]}"; do
  # shellcheck disable=SC2086
  got=$($runner "$cli" --version) || fail "'$runner kelvane-cli --version' failed"
  [[ $got == "$version" ]] || fail "'$runner kelvane-cli --version' says '$got', not '$version'"
done
"${as_member[@]}" "$cli" watch --interface lo --duration 1 >/dev/null 2>"$work/member.err" ||
  { cat "$work/member.err"; fail "a member of $group cannot capture"; }
"$cli" watch --interface lo --duration 1 >/dev/null 2>"$work/root.err" ||
  { cat "$work/root.err"; fail "root cannot capture"; }
status=0
"${as_outsider[@]}" "$cli" watch --interface lo --duration 1 >/dev/null 2>"$work/outsider.err" || status=$?
[[ $status -eq 1 ]] || fail "a user outside $group: exit status $status, not 1"
grep -qF "kelvane-cli: Capturing on lo needs membership of the group kelvane-capture, which counts from the next login" \
  "$work/outsider.err" || { cat "$work/outsider.err"; fail "a user outside $group: no word on the group"; }

# The ways in, tried by the member. A library of the member's (loaded through LD_PRELOAD, or in place
# of libcap-ng through LD_LIBRARY_PATH, which forwards to the real one) writes, in every process that
# runs it, that process's capabilities and whether it could open a packet socket; Qt's plugin
# variables and a hostile XDG_CONFIG_HOME are given to the window. While each run lasts, every task
# of the program is read as well. No process that runs the member's code, and no task of the programs,
# may hold a capability.
bash "$(dirname "$0")/way_in_test.sh" "$work" "$root" "$nobody" "$gid" "${programs[@]}"

# Removed, then purged: nothing the package added is left. A remove keeps the group and its members,
# for a later install; the purge takes the group away.
gone() {
  for path in "${expected_paths[@]}"; do
    # dpkg --remove keeps conffiles, --purge takes them.
    [[ $1 == "dpkg --remove" && $path == /etc/default/kelvane ]] && continue
    [[ ! -e $root$path ]] || fail "after $1: $path is still there"
  done
  [[ -z $(getcap -r "$root") ]] || fail "after $1: files with capabilities: $(getcap -r "$root")"
  host_untouched
}
group_gone() {
  [[ -z $(group_line group) && -z $(group_line gshadow) ]] || fail "after $1: the group $group is still there"
}
member_line="$group:x:$gid:member"
sed -i "s/^$group:x:$gid:\$/$member_line/" "$root/etc/group"
[[ $(group_line group) == "$member_line" ]] || fail "could not make a member of $group in the scratch root"
root_dpkg --remove kelvane
[[ -f $root/etc/default/kelvane ]] || fail "dpkg --remove took the conffile /etc/default/kelvane"
gone "dpkg --remove"
[[ $(group_line group) == "$member_line" ]] || fail "after dpkg --remove: '$(group_line group)', not '$member_line'"
root_dpkg --install "$deb"
[[ $(group_line group) == "$member_line" ]] || fail "after a new install: '$(group_line group)', not '$member_line'"
root_dpkg --remove kelvane
root_dpkg --purge kelvane
gone "dpkg --purge"
group_gone "dpkg --purge"
known=$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' kelvane 2>/dev/null || true)
[[ -z $known || $known == un* ]] || fail "dpkg still knows the package after --purge: '$known'"
# Purged straight from installed, as `apt purge` does.
root_dpkg --install "$deb"
root_dpkg --purge kelvane
gone "dpkg --purge of the installed package"
group_gone "dpkg --purge of the installed package"
echo "The package installs, grants capture to $group alone, keeps the group over a remove, and is purged without a trace."
