#!/usr/bin/env bash
# The packages under a real systemd, as an administrator uses them: run by
# scripts/package-check.sh inside a booted throwaway copy of this machine
# (scripts/throwaway-root.sh --boot: systemd is PID 1, the network is
# loopback only), with the folder of the built packages.
#
#     scripts/package-systemd.sh PACKAGE-FOLDER
#
# It installs the packages, follows README.Debian for Postfix (the SRS
# domain in /etc/default/srs-socketmap, systemctl enable --now, the main.cf
# lines that srs --check prints) and sends mail through the real Postfix
# of this copy to an smtp-sink: a forwarded message leaves with an SRS
# sender, its bounce is accepted and goes back to the original sender, a
# forged one is refused. Then: a reload; an SQLite store in the units'
# state directory; a Redis server over TCP, refused by the unit as it is and
# served with the drop-in of docs/stores.md (run as written there); an
# upgrade to a newer version, after which the daemon serves again, with a
# new process and the same secret; srs.service; and a purge while the
# daemon runs. Every step's failure shows the unit's journal.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$1
work=$(mktemp -d /tmp/srs-systemd.XXXXXX)
chmod 0755 "$work" # the sink writes there as postfix
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
packages=(librewrite0 librewrite-dev librewrite-sqlite0 librewrite-sqlite-dev librewrite-redis0
  librewrite-redis-dev srs-rewrite)
debs=()
for p in "${packages[@]}"; do
  debs+=("$tmp/${p}_${version}_${arch}.deb")
done
domain=srs.example.net
sink_port=2525
redis_port=6390
export SYSTEMD_PAGER='' SYSTEMD_COLORS=0

step() { printf 'package-check: [systemd] %s\n' "$*"; }
journal() { journalctl --no-pager -o cat -u "$1" 2>/dev/null | tail -n "${2:-40}"; }
die() {
  echo "package-check: [systemd] $*" >&2
  echo "--- journal of srs-socketmap.service:" >&2
  journal srs-socketmap.service >&2 || true
  echo "--- Postfix's log:" >&2
  tail -20 /var/log/postfix.log >&2 2>/dev/null || true
  exit 1
}
main_pid() { systemctl show -p MainPID --value srs-socketmap.service; }
# Waits up to 60 s for a command to succeed.
wait_for() {
  local i
  for i in $(seq 600); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

[ -d /run/systemd/system ] || die "systemd is not running here"
# A policy-rc.d that forbids the packages to start or stop services (as
# container images have) is not an administrator's machine: it goes, in
# this throwaway copy only.
if [ -e /usr/sbin/policy-rc.d ]; then
  rm -f /usr/sbin/policy-rc.d
  echo "    /usr/sbin/policy-rc.d of this machine removed in the throwaway copy"
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.[^n]'; then
    dpkg --purge "$p" >/dev/null 2>&1 || die "could not purge the copy of $p already installed"
  fi
done

step "dpkg -i ${packages[*]}"
dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  die "dpkg -i failed"
}
for unit in srs.service srs-socketmap.service; do
  [ "$(systemctl is-enabled "$unit" 2>/dev/null || true)" = disabled ] ||
    die "$unit is $(systemctl is-enabled "$unit" 2>&1 || true) after installation, not disabled"
done
sed -n '/^srs-rewrite: for Postfix/,/srs.service/p' "$work/install.log" | sed 's/^/    /'

step "srs-socketmap.service without an SRS domain does not start, and says where to set it"
if systemctl start srs-socketmap.service 2>/dev/null; then die "it started without SRS_DOMAIN"; fi
journal srs-socketmap.service | grep -q 'set SRS_DOMAIN in /etc/default/srs-socketmap' ||
  die "the journal does not name /etc/default/srs-socketmap"
journal srs-socketmap.service | grep 'no SRS domain' | sed 's/^/    journal: /'
systemctl reset-failed srs-socketmap.service

step "README.Debian, Postfix step 1 and 2: the SRS domain, systemctl enable --now"
sed -i "s/^SRS_DOMAIN=.*/SRS_DOMAIN=$domain/; s/^SRS_OPTIONS=.*/SRS_OPTIONS=\"--exclude=fwd.example\"/" \
  /etc/default/srs-socketmap
systemctl enable --now srs-socketmap.service >"$work/enable.log" 2>&1 || die "enable --now failed"
[ "$(systemctl is-active srs-socketmap.service)" = active ] || die "not active"
journal srs-socketmap.service 60 | grep -q '^srs: check passed' ||
  die "the start did not run srs --check, or it did not pass"
[ "$(stat -c '%A %U %G' /var/spool/postfix/srs/socket)" = "srwxrwx--- srs postfix" ] ||
  die "the socket is $(stat -c '%A %U %G' /var/spool/postfix/srs/socket)"
journal srs-socketmap.service 60 | grep -E '^(ok|warning|FAILED): |^srs: check|started' |
  sed 's/^/    journal: /'
first_pid=$(main_pid)

step "README.Debian: srs --check as root, and step 3: its main.cf lines"
check=$(zcat -f /usr/share/doc/srs-rewrite/README.Debian* | sed -n 's/^ *\(srs --check .*\)$/\1/p')
[ -n "$check" ] || die "README.Debian has no srs --check line"
echo "    $check"
# shellcheck disable=SC2086 # the line as README.Debian has it
/usr/bin/$check >"$work/check.out" || {
  cat "$work/check.out"
  die "README.Debian's srs --check fails on the installed set-up"
}
sed 's/^/    /' "$work/check.out"

# Postfix for the test: loopback only, its mail relayed to a sink; then
# the lines srs --check printed, the SRS domain added to the alias domains.
mkdir -p "$work/sink"
chown postfix "$work/sink"
cat >/etc/postfix/main.cf <<EOF
compatibility_level = 3.6
myhostname = mx.fwd.example
mydomain = fwd.example
myorigin = fwd.example
mydestination =
alias_maps =
alias_database =
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:$sink_port
smtp_host_lookup = native
maillog_file = /var/log/postfix.log
virtual_alias_domains = fwd.example
virtual_alias_maps = inline:{ {list@fwd.example = remote@dest.example} }
EOF
sed -n '/^# main.cf/,$p' "$work/check.out" | grep -v '^#' | while IFS= read -r line; do
  case $line in
  virtual_alias_domains\ =\ *)
    postconf -e "virtual_alias_domains = $(postconf -h virtual_alias_domains), ${line#*= }" ;;
  *=*) postconf -e "$line" ;;
  esac
done
postconf sender_canonical_maps recipient_canonical_maps virtual_alias_domains | sed 's/^/    main.cf: /'
smtp-sink -u postfix -d "$work/sink/%M." "127.0.0.1:$sink_port" 100 &
sink_pid=$!
trap 'kill "$sink_pid" 2>/dev/null || true' EXIT
systemctl restart postfix@-.service || { systemctl status postfix@-.service >&2 || true; die "Postfix did not start"; }
wait_for bash -c 'exec 3<>/dev/tcp/127.0.0.1/25' || die "Postfix does not listen on port 25"

# One message through Postfix's SMTP server; prints the replies. Then the
# sink's dump of the message with that subject.
smtp() { # SENDER RECIPIENT SUBJECT
  python3 - "$@" <<'EOF'
import smtplib, sys
sender, recipient, subject = sys.argv[1:4]
with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
    s.ehlo("client.example")
    print("MAIL", s.mail(sender)[0])
    code = s.rcpt(recipient)[0]
    print("RCPT", code)
    if code == 250:
        print("DATA", s.data("Subject: %s\r\n\r\nbody\r\n" % subject)[0])
EOF
}
delivered() { grep -l "^Subject: $1" "$work"/sink/* 2>/dev/null | head -1; }
has_delivered() { [ -n "$(delivered "$1")" ]; }
envelope() { # FILE FIELD: the address of the sink's X-Mail-Args or X-Rcpt-Args
  tr -d '\r' <"$1" | sed -n "s/^$2: [^<]*<\([^>]*\)>.*/\1/p" | head -1
}

step "mail forwarded through Postfix and the daemon of the unit"
out=$(smtp alice@orig.example list@fwd.example forwarded-1)
grep -q 'DATA 250' <<<"$out" || die "the forwarded message was not accepted: $out"
wait_for has_delivered forwarded-1 || die "the forwarded message did not reach the sink"
sender=$(envelope "$(delivered forwarded-1)" X-Mail-Args)
echo "    alice@orig.example -> list@fwd.example, relayed with $sender"
srs_address=$(grep -x "SRS0=.*=orig.example=alice@$domain" <<<"$sender") ||
  die "the sender was not rewritten: $sender"

step "its bounce accepted and sent back to the original sender; a forged one refused"
out=$(smtp '' "$srs_address" bounce-1)
grep -q 'RCPT 250' <<<"$out" || die "the bounce to $srs_address was refused: $out"
wait_for has_delivered bounce-1 || die "the bounce did not reach the sink"
recipient=$(envelope "$(delivered bounce-1)" X-Rcpt-Args)
[ "$recipient" = alice@orig.example ] || die "the bounce went to $recipient"
echo "    <> -> $srs_address: accepted, delivered to $recipient"
forged=$(sed 's/^SRS0=[^=]*=/SRS0=AAAAAA=/' <<<"$srs_address")
out=$(smtp '' "$forged" forged-1)
grep -q 'RCPT 550' <<<"$out" || die "the forged bounce to $forged was not refused: $out"
echo "    <> -> $forged: 550"

step "systemctl reload: the secrets read again, the same process"
systemctl reload srs-socketmap.service || die "reload failed"
wait_for bash -c 'journalctl -o cat -u srs-socketmap.service | grep -q reloaded' ||
  die "no \"reloaded\" in the journal"
[ "$(main_pid)" = "$first_pid" ] || die "the reload replaced the process"

step "an SQLite store in the units' state directory"
sed -i 's#^SRS_OPTIONS=.*#SRS_OPTIONS="--exclude=fwd.example --store=sqlite:/var/lib/srs/senders.db"#' \
  /etc/default/srs-socketmap
systemctl restart srs-socketmap.service || die "the restart with an SQLite store failed"
smtp bob@orig.example list@fwd.example forwarded-2 >/dev/null
wait_for has_delivered forwarded-2 || die "no mail forwarded with the SQLite store"
sender=$(envelope "$(delivered forwarded-2)" X-Mail-Args)
db_address=$(grep -x "SRS0=.*@$domain" <<<"$sender") ||
  die "the sender was not rewritten with the SQLite store: $sender"
case $db_address in *orig.example*) die "not a database-mode address: $sender" ;; esac
[ -s /var/lib/srs/senders.db ] || die "no /var/lib/srs/senders.db"
out=$(smtp '' "$db_address" bounce-2)
grep -q 'RCPT 250' <<<"$out" || die "the bounce to $db_address was refused: $out"
echo "    bob@orig.example -> $db_address, its bounce accepted; $(stat -c '%U' /var/lib/srs/senders.db) owns the file"

step "a Redis server over TCP: refused by the unit as it is"
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
  --dir "$work" --logfile "$work/redis.log" --pidfile "$work/redis.pid" >/dev/null
wait_for bash -c "exec 3<>/dev/tcp/127.0.0.1/$redis_port" || die "redis-server does not listen"
sed -i "s#^SRS_OPTIONS=.*#SRS_OPTIONS=\"--exclude=fwd.example --store=redis:127.0.0.1:$redis_port\"#" \
  /etc/default/srs-socketmap
if systemctl restart srs-socketmap.service 2>/dev/null; then die "it started with a TCP store and no network"; fi
journal srs-socketmap.service 60 | grep "^FAILED: store 'redis:127.0.0.1:$redis_port'" |
  sed 's/^/    journal: /' | grep . || die "srs --check did not say why the store failed"
systemctl reset-failed srs-socketmap.service

step "the drop-in of stores.md, run as written there"
zcat -f /usr/share/doc/srs-rewrite/stores.md* |
  sed -n '/^ *mkdir -p \/etc\/systemd\/system\/srs-socketmap.service.d$/,/^ *systemctl daemon-reload && systemctl restart srs-socketmap$/p' |
  sed 's/^      //' >"$work/drop-in.sh"
grep -q 'systemctl restart' "$work/drop-in.sh" || die "no drop-in found in stores.md"
sh -e "$work/drop-in.sh" || die "the drop-in's lines failed"
[ "$(systemctl is-active srs-socketmap.service)" = active ] || die "not active with the drop-in"
smtp carol@orig.example list@fwd.example forwarded-3 >/dev/null
wait_for has_delivered forwarded-3 || die "no mail forwarded with the Redis store"
sender=$(envelope "$(delivered forwarded-3)" X-Mail-Args)
redis_address=$(grep -x "SRS0=.*@$domain" <<<"$sender") ||
  die "the sender was not rewritten with the Redis store: $sender"
keys=$(redis-cli -p "$redis_port" dbsize)
[ "$keys" -ge 1 ] || die "nothing in Redis"
echo "    carol@orig.example -> $redis_address; Redis holds $keys keys"
rm -r /etc/systemd/system/srs-socketmap.service.d
systemctl daemon-reload
sed -i 's#^SRS_OPTIONS=.*#SRS_OPTIONS="--exclude=fwd.example"#' /etc/default/srs-socketmap
systemctl restart srs-socketmap.service || die "the restart without a store failed"

step "the metrics: monitoring.md's drop-in run as written there, srs --status, a scrape"
sed -i 's#^SRS_OPTIONS=.*#SRS_OPTIONS="--exclude=fwd.example --metrics=127.0.0.1:9612"#' \
  /etc/default/srs-socketmap
zcat -f /usr/share/doc/srs-rewrite/monitoring.md* |
  sed -n '/^ *mkdir -p \/etc\/systemd\/system\/srs-socketmap.service.d$/,/^ *srs --status --metrics=127.0.0.1:9612$/p' |
  sed 's/^    //' >"$work/metrics.sh"
grep -q 'srs --status' "$work/metrics.sh" || die "no drop-in found in monitoring.md"
status=$(sh -e "$work/metrics.sh") || die "the drop-in's lines failed: $status"
grep -q '^up .*, 1 secrets$' <<<"$status" || die "srs --status said: $status"
smtp dave@orig.example list@fwd.example forwarded-4 >/dev/null
wait_for has_delivered forwarded-4 || die "no mail forwarded with the metrics on"
scraped=$(python3 -c 'import urllib.request; print(urllib.request.urlopen("http://127.0.0.1:9612/metrics", timeout=10).read().decode())') ||
  die "no scrape of 127.0.0.1:9612"
grep -q '^srs_requests_total{frontend="socketmap",action="forward",outcome="rewritten"} [1-9]' <<<"$scraped" ||
  die "the forward is not counted: $(grep '^srs_requests_total.*rewritten' <<<"$scraped")"
sed 's/^/    /' <<<"$status"
rm -r /etc/systemd/system/srs-socketmap.service.d
systemctl daemon-reload
sed -i 's#^SRS_OPTIONS=.*#SRS_OPTIONS="--exclude=fwd.example"#' /etc/default/srs-socketmap
systemctl restart srs-socketmap.service || die "the restart without the metrics failed"

step "an upgrade to ${version}+upgrade1: the daemon serves again, restarted, with the same secret"
before_pid=$(main_pid)
secret=$(sha256sum </etc/srs/secrets)
mkdir "$work/newer"
dpkg-deb -R "$tmp/srs-rewrite_${version}_${arch}.deb" "$work/newer/tree"
sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$work/newer/tree/DEBIAN/control"
dpkg-deb -b "$work/newer/tree" "$work/newer/srs-rewrite.deb" >/dev/null
dpkg -i "$work/newer/srs-rewrite.deb" >"$work/upgrade.log" 2>&1 || {
  cat "$work/upgrade.log"
  die "the upgrade failed"
}
[ "$(systemctl is-active srs-socketmap.service)" = active ] || die "not active after the upgrade"
after_pid=$(main_pid)
[ "$after_pid" != "$before_pid" ] || die "the upgrade did not restart the daemon (process $after_pid)"
[ "$(systemctl is-enabled srs-socketmap.service)" = enabled ] || die "no longer enabled"
[ "$(sha256sum </etc/srs/secrets)" = "$secret" ] || die "the upgrade changed the secret"
out=$(smtp '' "$srs_address" bounce-3)
grep -q 'RCPT 250' <<<"$out" || die "after the upgrade the bounce to $srs_address was refused: $out"
wait_for has_delivered bounce-3 || die "the bounce after the upgrade did not reach the sink"
echo "    process $before_pid -> $after_pid; the bounce to the address of before the upgrade accepted"

step "srs.service, the line protocol's unit"
systemctl start srs.service || die "srs.service did not start"
[ "$(stat -c '%A %U %G' /run/srs/srsd)" = "srwxrwx--- srs srs" ] ||
  die "/run/srs/srsd is $(stat -c '%A %U %G' /run/srs/srsd)"
echo "    /run/srs/srsd: $(stat -c '%A %U %G' /run/srs/srsd)"

step "exposure (systemd-analyze security)"
for unit in srs-socketmap.service srs.service; do
  echo "    $unit: $(systemd-analyze security "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: //p')"
done

step "dpkg --purge while both daemons run"
dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  die "the purge failed"
}
for unit in srs.service srs-socketmap.service; do
  state=$(systemctl is-active "$unit" 2>/dev/null || true)
  [ "$state" != active ] || die "$unit still runs after the purge"
done
! pgrep -x srs >/dev/null || die "srs processes are left: $(pgrep -a -x srs)"
! getent passwd srs >/dev/null || die "the user srs is left"
[ ! -e /var/spool/postfix/srs ] || die "/var/spool/postfix/srs is left: $(ls -la /var/spool/postfix/srs)"
[ ! -e /etc/srs ] || die "/etc/srs is left"
echo "    stopped, the user srs, /etc/srs and /var/spool/postfix/srs gone"
step "passed"
