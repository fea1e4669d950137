#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running Kelvane need, and only the missing
# ones. As root it runs apt-get; otherwise it prints the apt-get line to run and fails.
# Usage: scripts/install-deps.sh [base|bench|screenshots]...   (base is always included)
set -euo pipefail

base=(g++ cmake ninja-build pkg-config make
      qt6-base-dev libgl-dev libpcap-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
      libzstd-dev liblzma-dev libbz2-dev libsimdjson-dev libxxhash-dev zstd xz-utils bzip2 nginx-light
      libxcb1-dev iproute2 libcap2-bin libcap-ng-dev fonts-liberation fonts-dejavu-core
      apache2 curl clang libclang-rt-14-dev python3
      nftables tinyproxy-bin iputils-ping tcpdump p0f
      xvfb xauth x11-utils openbox twm
      nlohmann-json3-dev
      dpkg-dev file desktop-file-utils lintian)  # the Debian package: its dependencies, its desktop entry, its checks
# The manual pages, built from their scdoc sources, and the tests of the pages (man -l) and of zsh
# completion.
base+=(scdoc man-db zsh)
# The HTML report's tests open its page in headless Chromium, driven through chromedriver.
base+=(chromium chromium-driver)
# The column store that merges partial results across a cluster (contrib/clickhouse/), and the test
# that starts two of its servers as the shards of one cluster.
base+=(clickhouse-server clickhouse-client)
# The service's metrics port (libmicrohttpd), and the real Prometheus server and promtool that its
# tests scrape it with and check its page and the docs' configuration with.
base+=(libmicrohttpd-dev prometheus)
# The service unit's checks: systemd-analyze verify and security.
base+=(systemd)
# The flow exporters whose records the flow input's tests read: pmacct's pmacctd, argus and ra,
# softflowd, and nfdump's collector and reader (which the flow benchmark runs beside the tool too).
base+=(pmacct argus-server argus-client softflowd nfdump)
# The proxies whose own logs the log formats' tests read: HAProxy's httplog and Caddy's JSON access log.
base+=(haproxy caddy)
bench=(tcpdump goaccess python3 time)
screenshots=(xvfb xauth x11-utils openbox imagemagick)

wanted=("${base[@]}")
for group in "$@"; do
  case "$group" in
    base) ;;
    bench) wanted+=("${bench[@]}") ;;
    screenshots) wanted+=("${screenshots[@]}") ;;
    *) echo "install-deps.sh: unknown group '$group' (base, bench, screenshots)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$pkg")
done
# Each package once, in the order first named.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')
[[ ${#missing[@]} -eq 0 ]] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "Kelvane needs these Debian packages. Run as root:" >&2
  echo "  $line" >&2
  exit 1
fi

# The tests start their own Apache httpd and nginx; installing the packages must not leave the
# system's own services running, so service starts are refused for the length of the install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod +x "$policy" && own_policy=1
fi
apache_before=$(pgrep -x apache2 >/dev/null && echo running || echo stopped)
nginx_before=$(pgrep -x nginx >/dev/null && echo running || echo stopped)
trap '[[ $own_policy -eq 1 ]] && rm -f "$policy"' EXIT

export DEBIAN_FRONTEND=noninteractive
echo "+ apt-get update && $line" >&2
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

if [[ $apache_before == stopped ]] && pgrep -x apache2 >/dev/null; then
  (service apache2 stop || apache2ctl stop || pkill -x apache2) >/dev/null 2>&1 || true
fi
if [[ $nginx_before == stopped ]] && pgrep -x nginx >/dev/null; then
  (service nginx stop || pkill -x nginx) >/dev/null 2>&1 || true
fi
