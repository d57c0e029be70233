#!/usr/bin/env bash
# Unit check: contrib/srs.service and contrib/srs-socketmap.service pass
# `systemd-analyze verify` without a word (with ExecStartPre= and ExecStart=
# pointed at a built srs: verify wants the program to exist), run
# srs --check with the daemon's own options before the start, start the daemon on their
# socket with the secrets from a file, and are ready once it listens.
#
#     scripts/unit-check.sh [PATH-TO-SRS]     (default: build/tool/srs)
#
# Skipped, with a message and status 0, where systemd-analyze is missing or
# cannot verify even a trivial unit (some containers).
set -euo pipefail
cd "$(dirname "$0")/.."

srs=${1:-build/tool/srs}

if ! command -v systemd-analyze >/dev/null; then
  echo "unit-check: skipped, systemd-analyze is missing (Debian package: systemd)"
  exit 0
fi
if [ ! -x "$srs" ]; then
  echo "unit-check: $srs is not an executable; build first or give the path of srs" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/srs-unit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Can systemd-analyze verify here at all?
printf '[Service]\nType=oneshot\nExecStart=%s\n' "$(command -v true)" >"$tmp/probe.service"
if ! out=$(systemd-analyze verify --man=no "$tmp/probe.service" 2>&1) || [ -n "$out" ]; then
  echo "unit-check: skipped, systemd-analyze cannot verify units here: $out"
  exit 0
fi

# Each unit of contrib/: the line protocol's (srs.service, socket in its
# runtime directory) and the socketmap one (srs-socketmap.service, socket
# under Postfix's queue directory).
check_unit() { # UNIT SOCKET-OPTION
  local unit=$1 socket_option=$2 exec_start pid_file out name
  name=$(basename "$unit")
  fail() { echo "unit-check: $name: $*" >&2; exit 1; }
  # The daemon's command line: -d, the socket, the secrets from a file
  # (never --secret=, which the process list shows).
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  for want in ' -d ' " $socket_option" ' --secretfile=/'; do
    case " $exec_start " in
      *"$want"*) ;;
      *) fail "ExecStart= lacks '${want# }': $exec_start" ;;
    esac
  done
  case " $exec_start " in
    *' --secret='*) fail "ExecStart= passes a secret on the command line" ;;
  esac
  # Readiness: Type=forking, and the PID file systemd reads is the one srs
  # writes; a reload is SIGHUP; the limits are set.
  pid_file=$(sed -n 's/^PIDFile=//p' "$unit")
  grep -qx 'Type=forking' "$unit" || fail "not Type=forking"
  case " $exec_start " in
    *" --pidfile=$pid_file "*) ;;
    *) fail "ExecStart= does not write PIDFile=$pid_file" ;;
  esac
  grep -q '^ExecReload=.*kill -HUP \$MAINPID' "$unit" || fail "ExecReload= does not send SIGHUP"
  # The set-up is checked first, with the daemon's very options.
  grep -qxF "ExecStartPre=${exec_start/ -d / --check }" "$unit" ||
    fail "no ExecStartPre= running srs --check with ExecStart='s options"
  for key in TasksMax LimitNOFILE KillMode RuntimeDirectory; do
    grep -q "^$key=" "$unit" || fail "$key= missing"
  done

  # Verify a copy that runs the built program; documentation is not looked
  # up (the man page need not be installed here).
  sed "s#/usr/local/bin/srs #$srs_abs #" "$unit" >"$tmp/$name"
  out=$(systemd-analyze verify --man=no "$tmp/$name" 2>&1) || fail "systemd-analyze verify failed:"$'\n'"$out"
  [ -z "$out" ] || fail "systemd-analyze verify warns:"$'\n'"$out"
  echo "unit-check: $name verifies"
}

# The settings come from /etc/default: every unit reads its file, the
# socketmap unit passes the SRS domain and refuses to start without one,
# saying which file to edit (its check run here as systemd would run it,
# $$ being a plain $ to systemd).
check_settings() { # UNIT DEFAULT-FILE NEEDS-DOMAIN
  local unit=$1 file=$2 needs_domain=$3 name check out
  name=$(basename "$unit")
  fail() { echo "unit-check: $name: $*" >&2; exit 1; }
  grep -qx "EnvironmentFile=-/etc/default/$file" "$unit" || fail "does not read /etc/default/$file"
  [ -f "contrib/default/$file" ] || fail "contrib/default/$file is missing"
  grep -q '^ExecStart=.* \$SRS_OPTIONS$' "$unit" || fail "ExecStart= does not end in \$SRS_OPTIONS"
  [ "$needs_domain" = yes ] || return 0
  grep -q '^ExecStart=.* --alias=\${SRS_DOMAIN} ' "$unit" || fail "ExecStart= lacks --alias=\${SRS_DOMAIN}"
  check=$(sed -n "s#^ExecStartPre=/bin/sh -c '\(.*\)'\$#\1#p" "$unit" | sed 's/\$\$/$/g')
  [ -n "$check" ] || fail "no ExecStartPre= check of SRS_DOMAIN"
  if out=$(env -i SRS_DOMAIN= /bin/sh -c "$check" 2>&1); then fail "starts without an SRS domain"; fi
  case $out in *"/etc/default/$file"*) ;; *) fail "the refusal does not name /etc/default/$file: $out" ;; esac
  env -i SRS_DOMAIN=srs.example.net /bin/sh -c "$check" || fail "refuses a set SRS domain"
  echo "unit-check: $name reads /etc/default/$file and refuses to start without SRS_DOMAIN"
}
check_settings contrib/srs.service srs no
check_settings contrib/srs-socketmap.service srs-socketmap yes

srs_abs=$(cd "$(dirname "$srs")" && pwd)/$(basename "$srs")
check_unit contrib/srs.service '--socket=/run/srs/'
grep -qx 'RuntimeDirectory=srs' contrib/srs.service || { echo "unit-check: RuntimeDirectory=srs missing" >&2; exit 1; }
check_unit contrib/srs-socketmap.service '--socketmap=/var/spool/postfix/srs/'
echo "unit-check: passed"
