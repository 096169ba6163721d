#!/usr/bin/env bash
# Checks of what the relay's Debian package installs, run by CTest (label
# "package"):
#   build BUILD_DIR WORK       make the package with CPack and unpack it in WORK
#   contents BUILD_DIR WORK    exactly the expected files, modes, dependencies,
#                              maintainer scripts; the binary stripped and runnable
#   unit BUILD_DIR WORK        the unit passes systemd-analyze verify, warning-free
#   man BUILD_DIR WORK         the manual page names every command and option
#   lintian BUILD_DIR WORK     Debian's package checker finds nothing to fix
#   completion RELAY WORK      bash completion offers what the relay's help lists
set -euo pipefail

check=$1
arg=$2
work=$3
deb=$work/tolvane-relay.deb
root=$work/root

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# "[  OPTIONS ]" lines of `help CMD` → the option names, one a line, sorted.
help_options() {
  "$1" help "$2" | sed -n '/^Options:/,$p' | grep -o -- '\(^\|[ ,]\)--\?[a-zA-Z][a-z-]*' |
    tr -d ' ,' | sort
}
help_commands() {
  "$1" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p'
}

case $check in
  build)
    rm -rf "$work"
    mkdir -p "$work"
    cpack --config "$arg/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log" >&2; fail "cpack failed"; }
    mapfile -t debs < <(find "$work/cpack" -maxdepth 1 -name '*.deb')
    [[ ${#debs[@]} -eq 1 ]] || fail "expected one .deb, found: ${debs[*]}"
    mv "${debs[0]}" "$deb"
    dpkg-deb -x "$deb" "$root"
    ;;

  contents)
    # Regular files with mode and owner; directories are implied by them.
    actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
    expected=$(sort <<'LIST'
-rwxr-xr-x root/root ./usr/bin/tolvane-relay
-rw-r--r-- root/root ./usr/lib/systemd/system/prometheus-node-exporter.service.d/tolvane-relay.conf
-rw-r--r-- root/root ./usr/lib/systemd/system/tolvane-relay@.service
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/tolvane-relay.conf
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tolvane-relay
-rw-r--r-- root/root ./usr/share/doc/tolvane-relay/changelog.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/tolvane-relay
-rw-r--r-- root/root ./usr/share/man/man1/tolvane-relay.1.gz
-rw-r--r-- root/root ./usr/share/tolvane-relay/tolvane-relay.default
LIST
    )
    [[ $actual == "$expected" ]] ||
      fail "package files differ:$(diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /')"

    [[ $(dpkg-deb -f "$deb" Package) == tolvane-relay ]] || fail "package name"
    [[ $(dpkg-deb -f "$deb" Architecture) == $(dpkg --print-architecture) ]] || fail "architecture"
    # Every shared library the binary needs comes from a declared dependency.
    depends=$(dpkg-deb -f "$deb" Depends)
    depends_names=$(sed 's/^ *//; s/[ (:].*//' <<<"${depends//[,|]/$'\n'}")
    binary=$root/usr/bin/tolvane-relay
    needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
    [[ $needed == *libasound.so* ]] || fail "the binary does not need libasound: $needed"
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
    for soname in $needed; do
      owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n1 | cut -d: -f1)
      [[ -n $owner ]] || fail "no installed package holds $soname"
      grep -qxF "$owner" <<<"$depends_names" || fail "Depends lacks $owner (for $soname): $depends"
    done

    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - |
      awk '$NF ~ /^\.\/(postinst|prerm|postrm)$/ && $1 ~ /^-rwx/ { print $NF }' | sort | xargs)
    [[ $scripts == "./postinst ./postrm ./prerm" ]] || fail "executable maintainer scripts: '$scripts'"

    file -b "$binary" | grep -q ', stripped' || fail "binary not stripped: $(file -b "$binary")"
    version=$("$binary" --version)
    [[ $version == "tolvane-relay $(dpkg-deb -f "$deb" Version)" ]] ||
      fail "--version says '$version', the package $(dpkg-deb -f "$deb" Version)"
    ;;

  unit)
    unit=$root/usr/lib/systemd/system/tolvane-relay@.service
    grep -q '^ExecStart=/usr/bin/tolvane-relay ' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
    ! grep -n '@[A-Z_]*@' "$unit" || fail "unsubstituted placeholder"
    # verify wants the ExecStart binary and the Documentation= page on this
    # system: point a copy at the unpacked ones.
    mkdir -p "$work/unit"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/tolvane-relay@.service"
    # verify reports settings it cannot parse as warnings and still exits
    # 0: any output at all is a failure.
    if ! out=$(MANPATH=$root/usr/share/man systemd-analyze verify \
      "$work/unit/tolvane-relay@.service" 2>&1) || [[ -n $out ]]; then
      fail "systemd-analyze verify: $out"
    fi
    # The example defaults file names the variables the unit uses.
    defaults=$root/usr/share/tolvane-relay/tolvane-relay.default
    for var in TOLVANE_RELAY_COMMAND TOLVANE_RELAY_ARGS TOLVANE_RELAY_NAME; do
      grep -q "\$\({\|\)$var" "$unit" || fail "the unit does not use $var"
      grep -q "^#\?$var=" "$defaults" || fail "the example defaults lack $var"
    done
    grep -q '^EnvironmentFile=/etc/default/tolvane-relay-%i$' "$unit" || fail "EnvironmentFile"

    # node_exporter's drop-in, run as systemd would ($$ is a $) with a
    # stand-in for node_exporter that prints its arguments: it reads the
    # directories the instances write in, unless ARGS names a textfile
    # directory itself (node_exporter refuses the option twice).
    runtime=$(sed -n 's|^RuntimeDirectory=\([^/]*\)/%i$|/run/\1|p' "$unit")
    [[ $runtime == /run/tolvane-relay ]] || fail "RuntimeDirectory: $(grep RuntimeDirectory "$unit")"
    grep -qx "d $runtime 0755 root root -" "$root/usr/lib/tmpfiles.d/tolvane-relay.conf" ||
      fail "tmpfiles.d does not make $runtime"
    dropin=$root/usr/lib/systemd/system/prometheus-node-exporter.service.d/tolvane-relay.conf
    exec_start=$(sed -n 's/^ExecStart=\(.\)/\1/p' "$dropin")
    [[ $exec_start == */usr/bin/prometheus-node-exporter* ]] || fail "drop-in ExecStart: $exec_start"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$work/node-exporter"
    chmod +x "$work/node-exporter"
    exec_start=${exec_start//\/usr\/bin\/prometheus-node-exporter/$work/node-exporter}
    exec_start=${exec_start//\$\$/\$}
    node_exporter_args() { (export ARGS=$1 && eval "$exec_start") | xargs -d '\n'; }
    for args in "" "--web.listen-address=:9101 --collector.netclass.ignored-devices=^veth.*$"; do
      got=$(node_exporter_args "$args")
      [[ $got == "--collector.textfile.directory=$runtime/* $args" || -z $args &&
        $got == "--collector.textfile.directory=$runtime/*" ]] ||
        fail "node_exporter with ARGS='$args' gets '$got'"
    done
    own="--collector.textfile.directory /srv/textfile --web.listen-address=:9101"
    got=$(node_exporter_args "$own")
    [[ $got == "$own" ]] || fail "node_exporter with ARGS='$own' gets '$got'"
    ;;

  man)
    page=$root/usr/share/man/man1/tolvane-relay.1.gz
    binary=$root/usr/bin/tolvane-relay
    text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$page" 2>"$work/man.err")
    [[ ! -s $work/man.err ]] || fail "man page warnings: $(cat "$work/man.err")"
    grep -q "^TOLVANE-RELAY(1)" <<<"$text" || fail "page header"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" FILES "SEE ALSO"; do
      grep -q "^$section\$" <<<"$text" || fail "no $section section"
    done
    for cmd in $(help_commands "$binary"); do
      grep -qw -- "$cmd" <<<"$text" || fail "page does not mention command $cmd"
      for opt in $(help_options "$binary" "$cmd"); do
        grep -q -- "$opt\b" <<<"$text" || fail "page does not mention $cmd option $opt"
      done
      [[ $cmd == help || $cmd == list-devices ]] ||
        grep -q "Options of $cmd:" <<<"$text" || fail "no option list of $cmd"
    done
    for var in TOLVANE_LOG TOLVANE_LOG_STYLE; do
      grep -q "^ *$var\$" <<<"$text" || fail "ENVIRONMENT lacks $var"
    done
    ;;

  lintian)
    # No licence has been chosen yet, so the package has no copyright file:
    # that error is expected. Every other tag at warning level or above
    # fails, and so do the informational ones about hardening and stripping.
    out=$(lintian --fail-on none --pedantic --display-info "$deb" \
      2>"$work/lintian.err") || fail "lintian did not run: $(cat "$work/lintian.err")"
    grep -q '^E: tolvane-relay: no-copyright-file$' <<<"$out" ||
      fail "lintian did not check the package as expected: $out"
    unexpected=$(grep -E '^[EW]: |^I: [^ ]+ (hardening-|binary-has-unneeded-section)' <<<"$out" |
      grep -v ': no-copyright-file$' || true)
    [[ -z $unexpected ]] || fail "lintian: $unexpected"
    ;;

  completion)
    relay=$arg
    rm -rf "$work"
    mkdir -p "$work"
    here=$(cd "$(dirname "$0")" && pwd)
    # A stand-in relay for `--device` completion: a known device listing.
    cat >"$work/tolvane-relay" <<'FAKE'
#!/bin/sh
[ "$1" = list-devices ] || exit 2
printf 'Host: ALSA\nDefault output: default\n\nAvailable output devices:\n'
printf '  [0] default (default)\n  [1] hw:CARD=PCH,DEV=0 \342\200\224 3.5mm jack\n'
printf '  [2] hw:CARD=USB,DEV=0 \342\200\224 USB audio\n  [3] plughw:CARD=USB,DEV=0\n'
FAKE
    chmod +x "$work/tolvane-relay"
    # Runs the completion for a command line as bash would: words split at
    # blanks and at the word breaks ':' and '=', the cursor at the end.
    complete_line() {
      bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        COMP_LINE=$2
        COMP_POINT=${#COMP_LINE}
        COMP_WORDS=()
        for w in $COMP_LINE; do
          while [[ $w =~ ^([^:=]*)([:=])(.*)$ ]]; do
            [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
            COMP_WORDS+=("${BASH_REMATCH[2]}")
            w=${BASH_REMATCH[3]}
          done
          [[ -n $w ]] && COMP_WORDS+=("$w")
        done
        [[ $COMP_LINE == *" " || $COMP_LINE == *[:=] ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _tolvane_relay
        printf "%s\n" "${COMPREPLY[@]}" | sort | xargs
      ' _ "$here/../bash-completion/tolvane-relay" "$1"
    }
    expect() {  # expect LINE CANDIDATES
      local got
      got=$(complete_line "$1")
      [[ $got == "$2" ]] || fail "completing '$1': got '$got', expected '$2'"
    }

    # Commands and options as the relay's own help lists them.
    commands=$(help_commands "$relay" | sort | xargs)
    expect "tolvane-relay " "$commands"
    expect "tolvane-relay help " "$(help_commands "$relay" | grep -vx help | sort | xargs)"
    expect "tolvane-relay -" "$("$relay" --help | sed -n '/^Options:/,$p' |
      grep -o -- '\(^\|[ ,]\)--\?[a-zA-Z][a-z-]*' | tr -d ' ,' | sort | xargs)"
    for cmd in $(help_commands "$relay" | grep -vx help); do
      expect "tolvane-relay $cmd -" "$(help_options "$relay" "$cmd" | xargs)"
    done
    expect "tolvane-relay conn" "connect connect-multicast"
    expect "tolvane-relay connect --device usb --" \
      "--adaptive --buffer-ms --help --metrics-file --name --server --stats --verbose --wait-for-device"
    expect "tolvane-relay connect --server " ""
    expect "tolvane-relay connect --buffer-ms a" "auto"
    expect "tolvane-relay connect-multicast --buffer-ms 1" ""
    # Device names, whole or after the last word break typed.
    fake=$work/tolvane-relay
    expect "$fake connect --device " "default hw:CARD=PCH,DEV=0 hw:CARD=USB,DEV=0 plughw:CARD=USB,DEV=0"
    expect "$fake connect-multicast --device hw:CARD=U" "USB,DEV=0"
    expect "$fake connect --device plug" "plughw:CARD=USB,DEV=0"
    ;;

  *)
    fail "unknown check '$check'"
    ;;
esac
