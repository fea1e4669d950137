#!/usr/bin/env bash
# The ways into the capture helper's capability, tried by a member of its group on the installed
# package (run by package_test.sh, as root). A library of the member's, loaded by LD_PRELOAD or in
# place of libcap-ng by LD_LIBRARY_PATH (it forwards to the real one), writes in every process that
# runs it that process's capabilities and whether it could open a packet socket. Qt's plugin
# variables and a hostile XDG_CONFIG_HOME go to the window. Every task of each program is read while
# it runs. No process that runs the member's code, and no task of the programs, may hold a capability;
# the helper refuses what is not an interface name, and hands a packet socket over for one.
# Usage: way_in_test.sh WORK ROOT UID GID PROGRAM...
set -euo pipefail

work=$1 root=$2 uid=$3 gid=$4
shift 4
programs=("$@")
# The member runs the test's own helper runner from the scratch folder: the checkout may lie under
# a folder the member cannot enter.
install -m 0644 "$(dirname "$0")/helper_run.py" "$work/helper_run.py"
runner=$work/helper_run.py
# The system's own, which every user may run (root's PATH may lead to one of its own).
python=/usr/bin/python3
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

member=(setpriv --reuid="$uid" --regid="$uid" --groups="$gid")
cli=$root/usr/bin/kelvane-cli
helper=$root/usr/libexec/kelvane/kelvane-capture
evil=$work/evil
mkdir -p "$evil/lib" "$evil/qt/platforms" "$evil/qt/generic" "$evil/config/kelvane"
records=$evil/records
: >"$records"
chmod -R a+rwX "$evil"

real_capng=$(ldd "$root/usr/libexec/kelvane/kelvane-cli" | awk '/libcap-ng\.so/ { print $3 }')
[[ -f $real_capng ]] || fail "kelvane-cli links no libcap-ng"
cat >"$evil/evil.c" <<'CODE'
#define _GNU_SOURCE
#include <cap-ng.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Written by every process that loads this library: pid, name, CapEff, CapPrm, packet socket. */
__attribute__((constructor)) static void record(void) {
  char line[256], name[64] = "?", effective[32] = "?", permitted[32] = "?";
  FILE* status = fopen("/proc/self/status", "r");
  while (status != NULL && fgets(line, sizeof line, status) != NULL) {
    sscanf(line, "Name: %63s", name);
    sscanf(line, "CapEff: %31s", effective);
    sscanf(line, "CapPrm: %31s", permitted);
  }
  if (status != NULL) fclose(status);
  const int packet = socket(AF_PACKET, SOCK_RAW, 0);
  FILE* out = fopen(RECORDS, "a");
  if (out == NULL) return;
  fprintf(out, "%d %s %s %s %s\n", (int)getpid(), name, effective, permitted, packet >= 0 ? "opened" : "refused");
  fclose(out);
  if (packet >= 0) close(packet);
}

#ifdef FORWARD
/* In place of libcap-ng: each call goes on to the real library. */
static void* real(const char* symbol) {
  static void* library;
  if (library == NULL) library = dlopen(FORWARD, RTLD_NOW | RTLD_LOCAL);
  return library == NULL ? NULL : dlsym(library, symbol);
}
int capng_get_caps_process(void) { return ((int (*)(void))real(__func__))(); }
int capng_have_capability(capng_type_t which, unsigned int capability) {
  return ((int (*)(capng_type_t, unsigned int))real(__func__))(which, capability);
}
void capng_clear(capng_select_t set) { ((void (*)(capng_select_t))real(__func__))(set); }
int capng_update(capng_act_t action, capng_type_t type, unsigned int capability) {
  return ((int (*)(capng_act_t, capng_type_t, unsigned int))real(__func__))(action, type, capability);
}
int capng_apply(capng_select_t set) { return ((int (*)(capng_select_t))real(__func__))(set); }
#endif
CODE
cc -shared -fPIC -O1 -DRECORDS="\"$records\"" -o "$evil/preload.so" "$evil/evil.c" ||
  fail "cannot build the member's library"
cc -shared -fPIC -O1 -DRECORDS="\"$records\"" -DFORWARD="\"$real_capng\"" -o "$evil/lib/libcap-ng.so.0" \
  "$evil/evil.c" -ldl || fail "cannot build the member's libcap-ng"
# Where Qt looks for plugins under those variables: the member's library under plugins' names.
cp "$evil/preload.so" "$evil/qt/platforms/libqoffscreen.so"
cp "$evil/preload.so" "$evil/qt/generic/libevil.so"
printf '[General]\nstyle=evil\n' >"$evil/config/kelvane/config.ini"
printf '[Rules]\n*.debug=true\n' >"$evil/config/QtProject.conf"
chmod -R a+rwX "$evil"

# Every task of pid, with its capabilities, appended to the samples: "pid/tid name CapEff CapPrm".
samples=$evil/samples
: >"$samples"
sample() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v t="${task#/proc/}" '/^Name:/ { n = $2 } /^CapEff:/ { e = $2 } /^CapPrm:/ { p = $2 }
      END { if (e != "") print t, n, e, p }' "$task/status" 2>/dev/null >>"$samples" || true
  done
}
# Waits (bounded, looking every 20 ms) until the program's process $1 has at least $2 tasks and has
# run the member's library, then samples it; then waits for its end, or ends it with SIGTERM when $3
# is "stop".
watch_run() {
  local pid=$1 tasks=$2 how=$3 deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null; do
    (($(ls /proc/"$pid"/task 2>/dev/null | wc -l) >= tasks)) && grep -q "^$pid " "$records" && break
    ((SECONDS < deadline)) || break
    sleep 0.02
  done
  sample "$pid"
  [[ $how == stop ]] && kill -TERM "$pid" 2>/dev/null
  wait "$pid" || true
}

# A sanitizer build refuses a library preloaded ahead of its runtime; the check is its own, not ours.
asan="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# The tool, capturing through the helper, under each variable that loads code.
for variable in "LD_PRELOAD=$evil/preload.so" "LD_LIBRARY_PATH=$evil/lib"; do
  before=$(wc -l <"$records")
  "${member[@]}" env "$asan" "$variable" "$cli" watch --interface lo --duration 2 >"$evil/out" 2>"$evil/err" &
  watch_run $! 2 wait
  grep -q '^datagrams received' "$evil/err" || { cat "$evil/err"; fail "the member's capture under $variable failed"; }
  (($(wc -l <"$records") > before)) || fail "the member's library never ran under $variable"
done

# The window, offscreen, under Qt's plugin variables, a hostile XDG_CONFIG_HOME, and LD_PRELOAD so that
# the member's code runs inside it and says what it holds.
if [[ " ${programs[*]} " == *" kelvane "* ]]; then
  before=$(wc -l <"$records")
  "${member[@]}" env "$asan" QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$evil/qt" \
    QT_QPA_PLATFORM_PLUGIN_PATH="$evil/qt/platforms" QT_QPA_GENERIC_PLUGINS=evil \
    XDG_CONFIG_HOME="$evil/config" LD_PRELOAD="$evil/preload.so" HOME="$evil" \
    "$root/usr/bin/kelvane" >"$evil/window.out" 2>&1 &
  watch_run $! 1 stop
  (($(wc -l <"$records") > before)) || { cat "$evil/window.out"; fail "the member's library never ran in the window"; }
fi

# The helper started by the member directly, with the same variables: it runs none of the member's
# code (the loader ignores them for a file with capabilities) and hands over the capture.
got=$("${member[@]}" "$python" "$runner" --env "LD_PRELOAD=$evil/preload.so" \
  --env "LD_LIBRARY_PATH=$evil/lib" "$helper" lo)
[[ $got =~ ^exit\ 0\ descriptors\ 1\ pid\ ([0-9]+)$ ]] || fail "the helper under LD_PRELOAD: $got"
! grep -q "^${BASH_REMATCH[1]} " "$records" || fail "the helper ran the member's library: $(cat "$records")"

# What the member's code saw, and what the programs held.
while read -r pid name effective permitted packet; do
  [[ $effective == 0000000000000000 && $permitted == 0000000000000000 && $packet == refused ]] ||
    fail "process $pid ($name) ran the member's code holding capabilities: $effective $permitted, packet socket $packet"
done <"$records"
[[ -s $samples ]] || fail "no task of the programs was read"
while read -r task name effective permitted; do
  [[ $effective == 0000000000000000 && $permitted == 0000000000000000 ]] ||
    fail "task $task ($name) holds capabilities: $effective $permitted"
done <"$samples"

# The helper's arguments: an interface name and nothing else, and a Unix socket as standard output.
# Each case: the arguments separated by '|' ("none": no argument, "empty": one empty argument), the
# exit status, the packet sockets handed over.
cases=(
  "lo                 0 1"
  "nosuchif0          1 0"
  "none               2 0"
  "empty              2 0"
  "lo|lo              2 0"
  "a/b                2 0"
  "..                 2 0"
  "lo:0               2 0"
  "abcdefghijklmnop   2 0"  # 16 bytes, one more than the kernel takes
)
for entry in "${cases[@]}"; do
  read -r arguments_text want_exit want_fds <<<"$entry"
  case $arguments_text in
    none) arguments=() ;;
    empty) arguments=("") ;;
    *) IFS='|' read -r -a arguments <<<"$arguments_text" ;;
  esac
  got=$("${member[@]}" "$python" "$runner" "$helper" "${arguments[@]}")
  [[ $got == "exit $want_exit descriptors $want_fds pid "* ]] ||
    fail "the helper with arguments '$arguments_text': $got, not exit $want_exit with $want_fds descriptors"
done
got=$("${member[@]}" "$python" "$runner" "$helper" "lo"$'\n'"x")
[[ $got == "exit 2 descriptors 0 pid "* ]] || fail "the helper with a line break in the name: $got"
got=$("${member[@]}" "$python" "$runner" --stdout-file "$helper" lo)
[[ $got == "exit 2 descriptors 0 pid "* ]] || fail "the helper without a socket as standard output: $got"
echo "No way in: the member's code ran without capabilities, and the helper took only an interface name."
