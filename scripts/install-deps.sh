#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed yet.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/packages.txt")
# One dpkg-query for the whole list: a query per package cost a second at every start of scripts/run.sh.
declare -A installed=()
while read -r package status; do
    [[ "$status" == "install ok installed" ]] && installed[${package%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for package in "${wanted[@]}"; do
    [[ -n "${installed[$package]:-}" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then sudo_cmd=(); else sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
# firewalld's package starts its daemon where systemd runs, and the daemon would take over this machine's firewall;
# the tests run a copy of their own in a namespace, so the machine's stays masked.
if [[ " ${missing[*]} " == *" firewalld "* && -d /run/systemd/system ]]; then
    "${sudo_cmd[@]}" systemctl mask firewalld.service
fi
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
