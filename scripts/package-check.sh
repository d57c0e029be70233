#!/usr/bin/env bash
# Debian package check: builds the packages of debian/ with
# `dpkg-buildpackage -us -uc -b` from a clean copy of the tree (the files git
# tracks, and new ones it does not ignore, as they are in the work tree) and
# runs lintian on them (no error, no warning). Then, in a throwaway root
# (scripts/throwaway-root.sh: an overlay of / in a private mount namespace),
# it installs them with dpkg -i and checks what they hold: srs --version, a
# forward and a reverse with /usr/bin/srs, C programs built with pkg-config
# and with find_package against the installed shared libraries (the Redis
# store's against a redis-server of its own, where redis-server is
# installed), the unit (installed, not enabled, verified by systemd-analyze
# where it can run), the user srs and the secrets file. Then it removes and
# purges them and checks that nothing of them is left: their files,
# /etc/srs, the user and group srs.
#
# None of this touches the machine: dpkg's database, /etc, the users and an
# installed copy of the packages stay as they were. To show it, the check
# above runs in a second throwaway root inside a first one that holds an
# administrator's copy of the packages (the machine's own, or one installed
# there), and that copy, its secret, its user and Postfix's configuration
# are compared before and after; so is the machine itself.
#
# Then it boots a throwaway copy under systemd (systemd-nspawn) and runs
# scripts/package-systemd.sh there: the units started, reloaded, upgraded
# and purged by systemd, with mail through Postfix.
#
# Needs root, debhelper, dpkg-dev, lintian, cmake, g++, pkg-config,
# libsqlite3-dev, libhiredis-dev and systemd-container (.ci/run installs
# them), and a kernel that lets root make mount namespaces and overlays.
# Where no throwaway root can be made it refuses, naming what it would have
# changed (status 1 under CI=true, a skip otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step() { printf 'package-check: %s\n' "$*"; }
die() {
  echo "package-check: $*" >&2
  exit 1
}

packages=(librewrite0 librewrite-dev librewrite-sqlite0 librewrite-sqlite-dev librewrite-redis0
  librewrite-redis-dev srs-rewrite)

installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' "$1" 2>/dev/null | grep -q '^.[^n]'; }
purge_all() {
  local p present=()
  for p in "${packages[@]}"; do
    if installed "$p"; then present+=("$p"); fi
  done
  [ ${#present[@]} -eq 0 ] || dpkg --purge "${present[@]}"
}

# What an administrator would lose if a check touched it: the packages as
# dpkg knows them, the user and group srs, /etc/srs with the secret, the
# unit's systemd state and Postfix's configuration.
state() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' "$p" 2>/dev/null ||
      echo "$p not known to dpkg"
  done
  echo "passwd: $(getent passwd srs || true)"
  echo "group: $(getent group srs || true)"
  local d
  for d in /etc/srs /etc/default /etc/postfix /etc/systemd/system; do
    [ -d "$d" ] || { echo "$d: none"; continue; }
    find "$d" \( -path '/etc/default/*' ! -name 'srs*' \) -prune -o \
      \( -path '/etc/systemd/system/*' ! -name 'srs*' ! -type d \) -prune -o \
      -printf '%p %y %m %u %g %s\n' | sort
    find "$d" \( -path '/etc/default/*' ! -name 'srs*' \) -prune -o \
      \( -path '/etc/systemd/system/*' ! -name 'srs*' \) -prune -o \
      -type f -exec sha256sum {} + | sort -k 2
  done
}

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# The phases that run inside throwaway roots: the folder of the packages is
# given, and is the one of the run outside.
case ${1:-} in
--use | --admin | --systemd)
  mode=$1
  tmp=$2
  src=$tmp/librewrite-$upstream
  debs=()
  for p in "${packages[@]}"; do
    debs+=("$tmp/${p}_${version}_${arch}.deb")
  done
  ;;
"") mode=build ;;
*) die "usage: package-check.sh" ;;
esac
# The same srs-rewrite under a higher Debian version, as a rebuild would
# give, at $1/srs-rewrite.deb.
newer_deb() {
  mkdir "$1"
  dpkg-deb -R "$tmp/srs-rewrite_${version}_${arch}.deb" "$1/tree"
  sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$1/tree/DEBIAN/control"
  dpkg-deb -b "$1/tree" "$1/srs-rewrite.deb" >/dev/null
}

# ---- Install, use, remove and purge (in a throwaway root) ---------------------
use_and_purge() {
redis_pid=
trap '[ -z "$redis_pid" ] || kill -KILL "$redis_pid" 2>/dev/null || true' EXIT
# A copy of the packages in this throwaway root (the administrator's, of the
# enclosing root) goes first, so that what follows is a first installation.
purge_all >"$tmp/leftovers.log" 2>&1 || {
  cat "$tmp/leftovers.log"
  die "purging the copy already installed failed"
}
if getent passwd srs >/dev/null || getent group srs >/dev/null; then
  die "a user or group srs that is not the package's exists; the purge below would remove it"
fi
# Directories of the packages that do not exist yet must be gone after purge.
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's#^\./#/#; s#/$##' | grep -v '^/\?$'
done | sort -u >"$tmp/paths"
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || echo "$path"
done <"$tmp/paths" >"$tmp/new-paths"

step "dpkg -i ${packages[*]}"
dpkg -i "${debs[@]}" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  die "dpkg -i failed"
}
grep '^srs-rewrite:' "$tmp/install.log" || true

step "the user srs and the secrets file"
IFS=: read -r _ _ uid _ _ home shell <<<"$(getent passwd srs)" || die "no user srs"
[ "$uid" -lt 1000 ] || die "srs is not a system user (uid $uid)"
getent group srs >/dev/null || die "no group srs"
case $shell in */nologin | */false) ;; *) die "the user srs has the shell $shell" ;; esac
[ ! -e "$home" ] || [ "$home" = /nonexistent ] || die "the user srs has a home $home"
[ "$(stat -c '%a %U %G' /etc/srs/secrets)" = "600 srs srs" ] ||
  die "/etc/srs/secrets: $(stat -c '%a %U %G' /etc/srs/secrets), not 600 srs srs"
secret=$(head -1 /etc/srs/secrets)
[ ${#secret} -ge 16 ] && [ ${#secret} -le 32 ] || die "the secret made at installation is ${#secret} characters"

step "the settings in /etc/default, kept on upgrades"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' srs-rewrite)
for file in /etc/default/srs /etc/default/srs-socketmap; do
  [ -f "$file" ] || die "$file is not installed"
  grep -q " $file " <<<"$conffiles" || die "$file is not a conffile of srs-rewrite"
done
grep -qx 'SRS_DOMAIN=' /etc/default/srs-socketmap || die "/etc/default/srs-socketmap sets an SRS domain"
grep -q 'srs-socketmap.service' "$tmp/install.log" ||
  die "the installation does not name the unit for Postfix"
echo "    /etc/default/srs and /etc/default/srs-socketmap (SRS_DOMAIN unset), conffiles"

step "/usr/bin/srs"
# --version prints "srs VERSION" with the library's version (srs_version()).
if grep -q '"version' "$src"/tool/*.cpp; then
  out=$(/usr/bin/srs --version) || die "srs --version failed"
  [ "$out" = "srs $upstream" ] || die "srs --version says '$out', not 'srs $upstream'"
  echo "    $out"
else
  echo "    srs --version: skipped, this srs has no --version option yet"
fi
fwd=$(/usr/bin/srs --forward --secretfile=/etc/srs/secrets --alias=forwarder.example \
  alice@example.org) || [ $? -eq 255 ]
back=$(/usr/bin/srs --reverse --secretfile=/etc/srs/secrets "$fwd") || [ $? -eq 255 ]
echo "    alice@example.org -> $fwd -> $back"
case $fwd in SRS0=*=example.org=alice@forwarder.example) ;; *) die "forward gave '$fwd'" ;; esac
[ "$back" = alice@example.org ] || die "reverse gave '$back'"
[ -s /usr/share/man/man1/srs.1.gz ] || die "srs(1) is not installed"

step "a C program with pkg-config librewrite and librewrite-sqlite"
mkdir "$tmp/consumer"
cat >"$tmp/consumer/use.c" <<'EOF'
/* The installed libraries from C: a forward and reverse rewrite in database
 * mode with the SQLite store, and the versions of header and library. */
#include <librewrite/librewrite.h>
#include <librewrite/srs_sqlite.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    char fwd[256], back[256];
    srs_handle *h = srs_open("secret", 6, 0, 0, 0);
    int rc;
    if (argc != 2 || h == NULL) return 1;
    rc = srs_sqlite_attach(h, argv[1]);
    if (!SRS_IS_ERROR(rc))
        rc = srs_forward(h, "alice@example.org", "forwarder.example", fwd, sizeof fwd);
    if (!SRS_IS_ERROR(rc)) rc = srs_reverse(h, fwd, back, sizeof back);
    srs_sqlite_detach(h);
    srs_close(h);
    if (SRS_IS_ERROR(rc) || strcmp(back, "alice@example.org") != 0) {
        fprintf(stderr, "use: %s\n", srs_geterrormsg(rc));
        return 1;
    }
    if (strcmp(srs_version(), LIBREWRITE_VERSION_STRING) != 0) return 1;
    printf("%s -> %s, librewrite %s\n", fwd, back, srs_version());
    return 0;
}
EOF
read -r -a flags <<<"$(pkg-config --cflags --libs librewrite librewrite-sqlite)"
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$tmp/consumer/use-pc" "$tmp/consumer/use.c" \
  "${flags[@]}"
"$tmp/consumer/use-pc" "$tmp/consumer/pc.db" | sed 's/^/    /'
libs=$(ldd "$tmp/consumer/use-pc")
for lib in librewrite.so.0 librewrite-sqlite.so.0; do
  grep -qE "$lib => (/usr)?/lib/$multiarch/$lib " <<<"$libs" ||
    die "the program does not run with the installed $lib:"$'\n'"$libs"
done

step "the same program with find_package(librewrite COMPONENTS sqlite)"
cat >"$tmp/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(use C)
find_package(librewrite REQUIRED COMPONENTS sqlite)
add_executable(use use.c)
target_link_libraries(use PRIVATE librewrite::librewrite-sqlite librewrite::librewrite)
EOF
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" >"$tmp/cmake.log" 2>&1 &&
  cmake --build "$tmp/consumer/build" >>"$tmp/cmake.log" 2>&1 || {
  cat "$tmp/cmake.log"
  die "the CMake consumer failed"
}
"$tmp/consumer/build/use" "$tmp/consumer/cmake.db" | sed 's/^/    /'
readelf -d "$tmp/consumer/build/use" | grep -q 'NEEDED.*\[librewrite\.so\.0\]' ||
  die "librewrite::librewrite is not the shared library"

step "a C program with pkg-config librewrite-redis and find_package(... COMPONENTS redis)"
cat >"$tmp/consumer/redis.c" <<'EOF'
/* The installed Redis store from C: a forward and reverse rewrite in
 * database mode against the server at argv[1]; with "-" only the refusal
 * of a socket where no server listens. */
#include <librewrite/librewrite.h>
#include <librewrite/srs_redis.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    char fwd[256], back[256];
    srs_handle *h = srs_open("secret", 6, 0, 0, 0);
    int rc;
    if (argc != 2 || h == NULL) return 1;
    if (strcmp(argv[1], "-") == 0) {
        rc = srs_redis_attach(h, "/nonexistent/redis.sock", NULL);
        srs_close(h);
        if (rc != SRS_DB_ERROR) return 1;
        printf("no server: attach answers %d\n", rc);
        return 0;
    }
    rc = srs_redis_attach(h, argv[1], NULL);
    if (!SRS_IS_ERROR(rc))
        rc = srs_forward(h, "alice@example.org", "forwarder.example", fwd, sizeof fwd);
    if (!SRS_IS_ERROR(rc)) rc = srs_reverse(h, fwd, back, sizeof back);
    if (SRS_IS_ERROR(rc) || strcmp(back, "alice@example.org") != 0) {
        fprintf(stderr, "redis: %s: %s\n", srs_geterrormsg(rc), srs_redis_last_error(h));
        srs_redis_detach(h);
        srs_close(h);
        return 1;
    }
    srs_redis_detach(h);
    srs_close(h);
    printf("%s -> %s\n", fwd, back);
    return 0;
}
EOF
read -r -a flags <<<"$(pkg-config --cflags --libs librewrite librewrite-redis)"
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$tmp/consumer/redis-pc" "$tmp/consumer/redis.c" \
  "${flags[@]}"
mkdir "$tmp/redis-consumer"
cp "$tmp/consumer/redis.c" "$tmp/redis-consumer/"
cat >"$tmp/redis-consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(redis C)
find_package(librewrite REQUIRED COMPONENTS redis)
add_executable(redis redis.c)
target_link_libraries(redis PRIVATE librewrite::librewrite-redis librewrite::librewrite)
EOF
cmake -S "$tmp/redis-consumer" -B "$tmp/redis-consumer/build" >"$tmp/redis-cmake.log" 2>&1 &&
  cmake --build "$tmp/redis-consumer/build" >>"$tmp/redis-cmake.log" 2>&1 || {
  cat "$tmp/redis-cmake.log"
  die "the CMake consumer of the Redis store failed"
}
server=-
if command -v redis-server >/dev/null; then
  mkdir "$tmp/redis"
  redis-server --port 0 --unixsocket "$tmp/redis/redis.sock" --save '' --appendonly no \
    --daemonize no --dir "$tmp/redis" --logfile "$tmp/redis/log" &
  redis_pid=$!
  for _ in $(seq 500); do
    [ -S "$tmp/redis/redis.sock" ] && break
    sleep 0.02
  done
  server=$tmp/redis/redis.sock
else
  echo "    no redis-server here: the programs only check a refused attach"
fi
for program in "$tmp/consumer/redis-pc" "$tmp/redis-consumer/build/redis"; do
  out=$("$program" "$server") || die "$program failed"
  echo "    $out"
  grep -qE "librewrite-redis.so.0 => (/usr)?/lib/$multiarch/librewrite-redis.so.0 " \
    <<<"$(ldd "$program")" || die "$program does not run with the installed librewrite-redis.so.0"
done
if [ -n "$redis_pid" ]; then
  kill -KILL "$redis_pid"
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=
fi

step "the unit srs.service"
unit=/lib/systemd/system/srs.service
[ -f "$unit" ] || unit=/usr/lib/systemd/system/srs.service
[ -f "$unit" ] || die "srs.service is not installed"
grep -q '^ExecStart=/usr/bin/srs ' "$unit" || die "$unit does not run /usr/bin/srs"
grep -qx 'EnvironmentFile=-/etc/default/srs' "$unit" || die "$unit does not read /etc/default/srs"
enabled=$(find /etc/systemd/system -name srs.service 2>/dev/null)
[ -z "$enabled" ] || die "srs.service is enabled: $enabled"
running=$(find /proc -mindepth 1 -maxdepth 1 -regex '/proc/[0-9]+' -user srs 2>/dev/null || true)
[ -z "$running" ] || die "a process of the user srs runs: the unit was started"
if ! command -v systemd-analyze >/dev/null; then
  echo "    systemd-analyze verify: skipped, systemd-analyze is missing"
else
  printf '[Service]\nType=oneshot\nExecStart=%s\n' "$(command -v true)" >"$tmp/probe.service"
  if ! out=$(systemd-analyze verify --man=no "$tmp/probe.service" 2>&1) || [ -n "$out" ]; then
    echo "    systemd-analyze verify: skipped, it cannot verify units here: $out"
  else
    # The man page is checked above; verify need not find a man program.
    out=$(systemd-analyze verify --man=no "$unit" 2>&1) ||
      die "systemd-analyze verify $unit:"$'\n'"$out"
    [ -z "$out" ] || die "systemd-analyze verify $unit warns:"$'\n'"$out"
    echo "    systemd-analyze verify $unit: clean"
  fi
fi

step "an upgrade: a newer srs-rewrite over the installed one"
# The same files under a higher Debian version, as a rebuild would give.
# The administrator's edit of the settings and the secret stay as they are.
sed -i 's/^SRS_DOMAIN=$/SRS_DOMAIN=srs.example.net/' /etc/default/srs-socketmap
secret_before=$(sha256sum </etc/srs/secrets)
newer_deb "$tmp/newer"
dpkg -i "$tmp/newer/srs-rewrite.deb" >"$tmp/upgrade.log" 2>&1 || {
  cat "$tmp/upgrade.log"
  die "the upgrade failed"
}
[ "$(dpkg-query -W -f='${Version}' srs-rewrite)" = "${version}+upgrade1" ] || die "not upgraded"
grep -qx 'SRS_DOMAIN=srs.example.net' /etc/default/srs-socketmap ||
  die "the upgrade did not keep the edit of /etc/default/srs-socketmap"
[ "$(sha256sum </etc/srs/secrets)" = "$secret_before" ] || die "the upgrade changed the secret"
getent passwd srs >/dev/null || die "the upgrade lost the user srs"
echo "    $version -> ${version}+upgrade1: the settings' edit and the secret kept"

step "the documents"
for doc in postfix.md exim.md stores.md SECURITY.md; do
  [ -s "/usr/share/doc/srs-rewrite/$doc" ] || [ -s "/usr/share/doc/srs-rewrite/$doc.gz" ] ||
    die "/usr/share/doc/srs-rewrite/$doc is not installed"
done
[ -d /usr/share/doc/srs-rewrite/examples ] || die "the examples are not installed"
echo "    postfix.md exim.md stores.md SECURITY.md and the examples in /usr/share/doc/srs-rewrite"

# ---- Remove and purge -------------------------------------------------------
# A daemon of the user srs runs through both, as one started by hand (or
# where no systemd stops it): the purge must end it and still remove the
# user.
step "a daemon of the user srs, running"
/usr/bin/srs -d --user=srs --socket="$tmp/srs.sock" --secretfile=/etc/srs/secrets \
  --pidfile="$tmp/srs.pid" --log=stderr >"$tmp/daemon.log" 2>&1 || {
  cat "$tmp/daemon.log"
  die "the daemon did not start"
}
daemon=$(cat "$tmp/srs.pid")
[ "$(stat -c %U "/proc/$daemon")" = srs ] || die "the daemon does not run as srs"
echo "    pid $daemon"

step "dpkg --remove, then --purge"
dpkg --remove "${packages[@]}" >"$tmp/remove.log" 2>&1 || {
  cat "$tmp/remove.log"
  die "dpkg --remove failed"
}
[ ! -e /usr/bin/srs ] || die "/usr/bin/srs is left after removal"
dpkg --purge "${packages[@]}" >"$tmp/purge.log" 2>&1 || {
  cat "$tmp/purge.log"
  die "dpkg --purge failed"
}
for p in "${packages[@]}"; do
  ! installed "$p" || die "$p is still known to dpkg: $(dpkg-query -W -f='${db:Status-Abbrev}' "$p")"
done
[ ! -e "/proc/$daemon" ] || [ "$(awk '/^State:/ {print $2}' "/proc/$daemon/status" 2>/dev/null)" = Z ] ||
  die "the daemon $daemon still runs after purge"
left=$(while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$tmp/new-paths")
[ -z "$left" ] || die "left after purge:"$'\n'"$left"
[ ! -e /etc/srs ] || die "/etc/srs is left after purge"
! getent passwd srs >/dev/null || die "the user srs is left after purge"
! getent group srs >/dev/null || die "the group srs is left after purge"
left=$(find /etc/systemd /var/lib/systemd -name 'srs.service*' 2>/dev/null || true)
[ -z "$left" ] || die "systemd state of srs.service is left after purge:"$'\n'"$left"

step "the packages installed, used and purged"
}

# ---- An administrator's copy, left as it was ----------------------------------
# In the first throwaway root: the machine's installed copy, or one installed
# here from the packages just built, with its secret and user; the check
# above runs in a second throwaway root inside; afterwards this copy must be
# as it was.
around_admin_copy() {
  if installed srs-rewrite; then
    step "the machine's own copy of srs-rewrite stands for the administrator's"
  else
    purge_all >/dev/null 2>&1 || true
    dpkg -i "${debs[@]}" >"$tmp/admin.log" 2>&1 || {
      cat "$tmp/admin.log"
      die "installing the administrator's copy failed"
    }
    step "an administrator's copy installed, with a secret and the user srs"
  fi
  state >"$tmp/admin-before"
  "$root/scripts/throwaway-root.sh" "$root/scripts/package-check.sh" --use "$tmp"
  state >"$tmp/admin-after"
  diff -u "$tmp/admin-before" "$tmp/admin-after" >&2 ||
    die "the package check changed the administrator's copy (above)"
  step "the administrator's copy is as it was: packages, user srs, /etc/srs, /etc/default, /etc/postfix, units"
}

case $mode in
--use)
  use_and_purge
  exit 0
  ;;
--admin)
  around_admin_copy
  exit 0
  ;;
esac

# ---- Outside: a throwaway root or a refusal ------------------------------------
[ "$(id -u)" -eq 0 ] || die "needs root (it installs and purges the packages in a throwaway root)"
if ! why=$(scripts/throwaway-root.sh --probe 2>&1); then
  echo "package-check: no throwaway root can be made here: $why" >&2
  echo "package-check: refusing to install and purge ${packages[*]} on this machine," \
    "which would add and remove the user srs, /etc/srs and its secret and dpkg's records of them" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  echo "package-check: SKIPPED (not run, not passed)"
  exit 0
fi
missing=()
for tool in dpkg-buildpackage:dpkg-dev dh:debhelper lintian:lintian cmake:cmake \
  pkg-config:pkg-config c++:g++; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[ ${#missing[@]} -eq 0 ] || die "missing tools; install the Debian packages: ${missing[*]}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/librewrite-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
state >"$tmp/machine-before"

# ---- Build ------------------------------------------------------------------
src=$tmp/librewrite-$upstream
step "copy the tree into $src"
mkdir "$src"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] || [ -L "$f" ] || continue # deleted in the work tree
  cp -P --parents -- "$f" "$src/"
done

step "dpkg-buildpackage -us -uc -b ($version)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc 2>/dev/null || echo 2)" \
  dpkg-buildpackage -us -uc -b) >"$tmp/build.log" 2>&1 || {
  tail -60 "$tmp/build.log"
  die "dpkg-buildpackage failed (whole log above, last lines)"
}
grep '^smoke test:' "$tmp/build.log" || die "the smoke test of the package build did not run"

debs=()
for p in "${packages[@]}"; do
  deb=$tmp/${p}_${version}_${arch}.deb
  [ -s "$deb" ] || die "$p was not built"
  debs+=("$deb")
done
(cd "$tmp" && ls -l ./*.deb)
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Package Version Installed-Size Depends | sed 's/^/    /'
done

step "lintian"
changes=$tmp/librewrite_${version}_${arch}.changes
# Overridden tags are not shown: with --show-overrides lintian counts them
# for --fail-on. The overrides and their reasons are debian/*.lintian-overrides.
if ! lintian --fail-on error,warning --display-info "$changes" >"$tmp/lintian.log" 2>&1; then
  cat "$tmp/lintian.log"
  die "lintian reports errors or warnings"
fi
grep -v '^running with root privileges' "$tmp/lintian.log" | sed 's/^/    /' || true
echo "    no error, no warning; overridden: $(cat debian/*.lintian-overrides | grep -v '^#' |
  sort -u | tr '\n' ' ')"


step "in a throwaway root"
scripts/throwaway-root.sh "$root/scripts/package-check.sh" --admin "$tmp"

step "under a real systemd, in a booted throwaway root"
if why=$(scripts/throwaway-root.sh --boot --probe 2>&1); then
  scripts/throwaway-root.sh --boot "$root/scripts/package-systemd.sh" "$tmp"
else
  echo "package-check: no container with systemd boots here: $why" >&2
  [ "${CI:-}" != true ] || die "under CI the units must be tested under systemd"
  echo "package-check: the units under systemd: SKIPPED (not run, not passed)"
fi
state >"$tmp/machine-after"
diff -u "$tmp/machine-before" "$tmp/machine-after" >&2 || die "the machine changed (above)"
step "passed; the machine is as it was"
