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
# With --boot, the copy is booted instead: its systemd runs as PID 1 of a
# container (systemd-nspawn, with a network namespace of its own: loopback
# only), the command runs as a service once the system is up, and the
# container powers off when it ends. The output and status are the
# command's. Its directory and directories given as arguments (absolute
# paths) are bound in at their paths: the container's /tmp is its own, and
# writes there reach the machine. --boot --probe tells whether a container boots here.
#
#   scripts/throwaway-root.sh --boot --probe
#   scripts/throwaway-root.sh --boot COMMAND [ARG...]
#
# It nests: a command in a throwaway root may make another one.
set -euo pipefail

die() {
  echo "throwaway-root: $*" >&2
  exit 125
}

# Boots the copy at $1/root and runs the command (from $3 on) in directory
# $2 as a service of its systemd; the command's status.
boot_container() {
  local dir=$1 cwd=$2 out status
  shift 2
  out=$dir/out
  mkdir "$out"
  # A machine of its own: its own id (the journal would refuse the host's).
  rm -f "$dir/root/etc/machine-id"
  systemd-id128 new >"$dir/root/etc/machine-id"
  {
    echo '#!/bin/sh'
    printf 'cd %q || exit 125\n' "$cwd"
    printf '%q ' "$@"
    echo
  } >"$dir/root/throwaway-command"
  chmod 0755 "$dir/root/throwaway-command"
  cat >"$dir/root/etc/systemd/system/throwaway-command.service" <<EOF
[Unit]
Description=The command of throwaway-root.sh
After=multi-user.target
[Service]
Type=oneshot
StandardOutput=file:$out/output
StandardError=inherit
ExecStart=/bin/sh -c '/throwaway-command; echo \$\$? >$out/status'
ExecStopPost=/bin/systemctl --no-block poweroff
TimeoutStartSec=infinity
[Install]
WantedBy=multi-user.target
EOF
  mkdir -p "$dir/root/etc/systemd/system/multi-user.target.wants"
  ln -s ../throwaway-command.service "$dir/root/etc/systemd/system/multi-user.target.wants/"
  # The container has a /tmp of its own: the directory the command runs in
  # and those it names are bound in at their paths (they are the host's,
  # not throwaway).
  local binds=(--bind="$out") arg
  for arg in "$cwd" "$@"; do
    if [ -d "$arg" ] && [ "${arg#/}" != "$arg" ] && [ "$arg" != / ]; then binds+=(--bind="$arg"); fi
  done
  timeout 1800 systemd-nspawn --quiet --register=no --keep-unit --link-journal=no \
    --private-network --directory="$dir/root" "${binds[@]}" --boot --console=pipe \
    </dev/null >"$out/console" 2>&1 || true
  cat "$out/output" 2>/dev/null || true
  if [ ! -s "$out/status" ]; then
    echo "throwaway-root: the container ended without the command's status; its console:" >&2
    grep -v 'Attempted to remove disk file system' "$out/console" | tail -40 >&2 || true
    return 125
  fi
  status=$(cat "$out/status")
  return "$status"
}

boot=no
if [ "${1:-}" = --inside ]; then
  # PID 1 of the new namespace, with mounts of its own.
  shift
  dir=$1 cwd=$2 boot=$3
  shift 3
  mount -t tmpfs -o mode=0700 throwaway "$dir" || die "no tmpfs at $dir"
  mkdir "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" ||
    die "no overlay of / at $dir/root"
  status=0
  if [ "$boot" = yes ]; then
    boot_container "$dir" "$cwd" "$@" || status=$?
    exit "$status"
  fi
  mount -t proc proc "$dir/root/proc"
  mount --rbind /dev "$dir/root/dev"
  mount --rbind /sys "$dir/root/sys"
  # The tmpfs itself, seen through the overlay, is an empty directory.
  # Children of PID 1 that end are reaped by bash; the command is waited for
  # and its status passed on.
  chroot "$dir/root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@" || status=$?
  exit "$status"
fi

[ "$(id -u)" -eq 0 ] || die "needs root (mount and PID namespaces)"
command -v unshare >/dev/null || die "needs unshare (util-linux)"
if [ "${1:-}" = --boot ]; then
  boot=yes
  shift
  command -v systemd-nspawn >/dev/null || die "needs systemd-nspawn (Debian package systemd-container)"
  [ -x /lib/systemd/systemd ] || die "needs systemd on this machine, to boot it"
fi
[ $# -gt 0 ] || die "usage: throwaway-root.sh [--boot] --probe | [--boot] COMMAND [ARG...]"

dir=$(mktemp -d "${TMPDIR:-/tmp}/throwaway-root.XXXXXX")
trap 'rmdir "$dir" 2>/dev/null || true' EXIT
if [ "$1" = --probe ]; then
  if [ "$boot" = yes ]; then
    set -- /bin/sh -c 'test "$(systemctl is-system-running)" != offline'
  else
    set -- true
  fi
fi
status=0
unshare --mount --propagation private --pid --fork --kill-child \
  "$0" --inside "$dir" "$(pwd)" "$boot" "$@" || status=$?
exit "$status"
