#!/bin/sh
# Test stand-in for the programs the agent starts by name (powershell.exe, msiexec, systemctl): it records
# how it was started and answers the way the test scripted it. Started through the symbolic
# links next to it; the link's name selects the program's folder under $KIV_STANDIN_DIR.
#
# $KIV_STANDIN_DIR/<program>/ (written by tests/support/standins.cpp):
#   answer/            the default answer: files stdout, stderr (raw bytes), exit_code, delay
#                      (seconds, for sleep), and flags: stdout_first (write stdout before reading
#                      standard input), child (start a sleeping child in the same process group),
#                      detached (start a sleeping child in a session of its own)
#   rules/<NN>/        answers like answer/, chosen when the single-line text in rules/<NN>/match
#                      occurs in standard input; the first match in name order wins
#   wmi_root           a folder: answer the agent's WMI fact queries from <it>/sys/class/dmi/id
#   env_keys           names of environment variables to record, one per line
#   calls/<n>.*        the record of call n (0, 1, ...): argv (arguments, each ended by NUL),
#                      stdin, cwd, env (NAME=value, each ended by NUL), pid, child and detached
#                      (pids of the started children), done (written just before exiting)
#
# Only shell built-ins are used where possible: every external command costs a process start.
prog=${0##*/}
base=${KIV_STANDIN_DIR:?KIV_STANDIN_DIR is not set}/$prog
calls=$base/calls
[ -d "$calls" ] || mkdir -p "$calls" || exit 97

# Claim the next call number; with noclobber the claim file's creation is atomic, so concurrent
# calls get distinct numbers. "next" is only a hint (concurrent calls may leave it stale or
# garbled). The claim uses `true`, not `:`: a failed redirection of a special built-in would end
# the shell.
n=0
[ -f "$base/next" ] && IFS= read -r n < "$base/next"
case $n in '' | *[!0-9]*) n=0 ;; esac
set -C
while ! { true > "$calls/$n.claim"; } 2>/dev/null; do n=$((n + 1)); done
set +C
echo $((n + 1)) > "$base/next"
rec=$calls/$n

printf '%s\0' "$@" > "$rec.argv"
pwd -P > "$rec.cwd"
echo $$ > "$rec.pid"
if [ -f "$base/env_keys" ]; then
  while IFS= read -r k; do
    eval "isset=\${$k+x} val=\${$k-}"
    [ -n "$isset" ] && printf '%s=%s\0' "$k" "$val"
  done < "$base/env_keys" > "$rec.env"
fi

ans=$base/answer
if [ -f "$ans/stdout_first" ] && [ -f "$ans/stdout" ]; then cat "$ans/stdout"; fi
cat > "$rec.stdin"

script=
if [ -d "$base/rules" ] || [ -f "$base/wmi_root" ]; then
  nl='
'
  while IFS= read -r line || [ -n "$line" ]; do script=$script$line$nl; done < "$rec.stdin"
fi

matched=
if [ -d "$base/rules" ]; then
  for r in "$base"/rules/*; do
    [ -f "$r/match" ] || continue
    pattern=
    IFS= read -r pattern < "$r/match"
    case $script in
      *"$pattern"*) ans=$r; matched=1; break ;;
    esac
  done
fi

if [ -z "$matched" ] && [ -f "$base/wmi_root" ]; then
  IFS= read -r root < "$base/wmi_root"
  field=
  case $script in
    *'Win32_ComputerSystem | % { "$($_.manufacturer)" }'*) field=sys_vendor ;;
    *'Win32_ComputerSystem | % { "$($_.model)" }'*) field=product_name ;;
    *'(Get-CimInstance Win32_BIOS).SerialNumber'*) field=product_serial ;;
    *'(Get-CIMInstance -ClassName Win32_SystemEnclosure).SMBiosAssetTag'*) field=chassis_asset_tag ;;
    *'(Get-CimInstance -ClassName Win32_OperatingSystem).ProductType'*) field=- ;;
  esac
  if [ -n "$field" ]; then
    value=
    if [ "$field" = - ]; then
      value=1  # a workstation
    elif [ -r "$root/sys/class/dmi/id/$field" ]; then
      IFS= read -r value < "$root/sys/class/dmi/id/$field"
    fi
    [ -n "$value" ] && printf '%s\r\n' "$value"
    : > "$rec.done"
    exit 0
  fi
fi

if [ -f "$ans/child" ]; then
  sleep 300 < /dev/null > /dev/null 2>&1 &
  echo $! > "$rec.child"
fi
if [ -f "$ans/detached" ]; then
  setsid sleep 300 < /dev/null > /dev/null 2>&1 &
  echo $! > "$rec.detached"
fi
[ -f "$ans/stderr" ] && cat "$ans/stderr" >&2
if [ -f "$ans/stdout" ] && { [ -n "$matched" ] || [ ! -f "$ans/stdout_first" ]; }; then
  cat "$ans/stdout"
fi
if [ -f "$ans/delay" ]; then
  IFS= read -r delay < "$ans/delay"
  sleep "$delay"
fi
code=0
[ -f "$ans/exit_code" ] && IFS= read -r code < "$ans/exit_code"
: > "$rec.done"
exit "$code"
