#!/usr/bin/env bash
# bench/firstrun/firstrun.sh [-c CPUS] [-b BASE.tar] [-r REV] [-k]: times a first run of
# `scripts/kestry help` (what the README says to run first) on a fresh Debian
# 12 with nothing installed and an empty compiler cache, pinned to CPUS
# (a taskset list, default 0-7), and prints where the time went: packages,
# configure, compile (the slowest objects from .ninja_log) and the run.
#
# Needs root and the network to Debian's mirror. It builds a fresh minimal
# bookworm (debootstrap) under /tmp, or unpacks BASE.tar, a tarball of such
# a tree made earlier (tar -C tree -cf BASE.tar .), which saves the bootstrap
# between runs; every run starts from an untouched copy. What is built is a
# clone of this checkout at REV (default HEAD), so two revisions can be
# compared side by side on separate CPUs. -k keeps the tree afterwards.
# Not run by scripts/bench: it installs packages and takes minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cpus=0-7
base=""
keep=0
rev=HEAD
while getopts "c:b:r:k" opt; do
  case "$opt" in
    c) cpus="$OPTARG" ;;
    b) base="$OPTARG" ;;
    r) rev="$OPTARG" ;;
    k) keep=1 ;;
    *) echo "usage: bench/firstrun/firstrun.sh [-c CPUS] [-b BASE.tar] [-r REV] [-k]" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "firstrun: needs root (chroot, mounts)" >&2; exit 2; }
mirror="${KESTRY_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

tree="$(mktemp -d /tmp/kestry-firstrun.XXXXXX)"
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
  if ((keep)); then echo "firstrun: tree kept in $tree" >&2; else rm -rf "$tree"; fi
}
trap cleanup EXIT

if [[ -n "$base" ]]; then
  tar -C "$tree" -xf "$base"
else
  command -v debootstrap >/dev/null || { echo "firstrun: needs debootstrap" >&2; exit 2; }
  debootstrap --variant=minbase bookworm "$tree" "$mirror" >&2
fi
for m in proc dev dev/pts sys; do
  mkdir -p "$tree/$m"
  mount --bind "/$m" "$tree/$m"
  mounted+=("$tree/$m")
done
cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
# A clone, as a user's first checkout is (the build stamps its revision).
commit="$(git -C "$root" rev-parse --verify "$rev^{commit}")"
mkdir -p "$tree/src"
git init -q "$tree/src/kestry"
git -C "$tree/src/kestry" fetch -q --depth 1 "$root" "$commit"
git -C "$tree/src/kestry" checkout -q FETCH_HEAD

# Inside: the three steps of scripts/kestry, each stamped, so the sum is the
# command's own time. Configure ends where cmake says the build files are
# written; the rest of scripts/build is the compile and the link.
cat >"$tree/src/firstrun-inner.sh" <<'EOF'
#!/bin/bash
set -euo pipefail
cd /src/kestry
stamp() { date +%s.%N; }
span() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%7.1f s", b - a}'; }
t0=$(stamp)
scripts/setup kestry 2>/tmp/setup.log
t1=$(stamp)
scripts/build release -DKESTRY_TESTS=OFF kestry 2>&1 >/dev/null |
  while IFS= read -r line; do printf '%s %s\n' "$(stamp)" "$line"; done >/tmp/build.log
t2=$(stamp)
build/release/cmd/kestry/kestry help >/dev/null
t3=$(stamp)
tc=$(awk '/Build files have been written/ {print $1; exit}' /tmp/build.log)
echo "packages  $(span "$t0" "$t1")"
echo "configure $(span "$t1" "$tc")"
echo "compile   $(span "$tc" "$t2")"
echo "run       $(span "$t2" "$t3")"
echo "total     $(span "$t0" "$t3")"
log=build/release/.ninja_log
awk 'NR > 1 {n++; s += $2 - $1} END {printf "objects   %d, %.0f s of compiler time\n", n, s / 1000}' "$log"
echo "slowest:"
awk 'NR > 1 {printf "  %6.1f s  %s\n", ($2 - $1) / 1000, $4}' "$log" | sort -rn | head -12
EOF
chmod +x "$tree/src/firstrun-inner.sh"

echo "firstrun: ${commit:0:12}, cpus $cpus, $(nproc) on the host, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  taskset -c "$cpus" chroot "$tree" /src/firstrun-inner.sh
echo "firstrun: load after $(cut -d' ' -f1-3 /proc/loadavg)" >&2
