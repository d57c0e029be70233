#!/usr/bin/env bash
# Runs a command as root in a throwaway copy of this machine: a private
# mount namespace in which an overlay over / (its upper layer in a tmpfs)
# is the root, with /proc of a new PID namespace and /dev and /sys bound in.
# Whatever the command installs, adds or removes (dpkg's database, /etc,
# users, /usr) lands in the tmpfs and is gone when the command ends; so is
# every process it left running (they die with the PID namespace). The
# command sees the machine's files as they are, this tree included, and runs
# in the same directory.
#
#   scripts/throwaway-root.sh --probe          status 0 when one can be made
#   scripts/throwaway-root.sh COMMAND [ARG...]  COMMAND's status
#
# It nests: a command in a throwaway root may make another one.
set -euo pipefail

die() {
  echo "throwaway-root: $*" >&2
  exit 125
}

if [ "${1:-}" = --inside ]; then
  # PID 1 of the new namespace, with mounts of its own.
  shift
  dir=$1 cwd=$2
  shift 2
  mount -t tmpfs -o mode=0700 throwaway "$dir" || die "no tmpfs at $dir"
  mkdir "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" ||
    die "no overlay of / at $dir/root"
  mount -t proc proc "$dir/root/proc"
  mount --rbind /dev "$dir/root/dev"
  mount --rbind /sys "$dir/root/sys"
  # The tmpfs itself, seen through the overlay, is an empty directory.
  # Children of PID 1 that end are reaped by bash; the command is waited for
  # and its status passed on.
  status=0
  chroot "$dir/root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@" || status=$?
  exit "$status"
fi

[ "$(id -u)" -eq 0 ] || die "needs root (mount and PID namespaces)"
command -v unshare >/dev/null || die "needs unshare (util-linux)"
[ $# -gt 0 ] || die "usage: throwaway-root.sh --probe | COMMAND [ARG...]"

dir=$(mktemp -d "${TMPDIR:-/tmp}/throwaway-root.XXXXXX")
trap 'rmdir "$dir" 2>/dev/null || true' EXIT
if [ "$1" = --probe ]; then
  set -- true
fi
status=0
unshare --mount --propagation private --pid --fork --kill-child \
  "$0" --inside "$dir" "$(pwd)" "$@" || status=$?
exit "$status"
