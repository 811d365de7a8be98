#!/bin/sh
# Test stand-in for the programs the agent starts by name (powershell.exe, msiexec, systemctl): it
# records how it was started and answers the way the test scripted it. Started through the symbolic
# links next to it; the link's name selects the program's folder under $KIV_STANDIN_DIR.
#
# $KIV_STANDIN_DIR/<program>/ (written by tests/support/core/standins.cpp):
#   answer/            the default answer: files stdout, stderr (raw bytes), stdout_flood and
#                      stderr_flood (a byte count: that many bytes of repeated lines, written
#                      before stdout / stderr), exit_code, delay (seconds, for sleep), and flags:
#                      stdout_first (write stdout before reading standard input), child (start a
#                      sleeping child in the same process group), detached (start a sleeping
#                      child in a session of its own); hold (a path: after the outputs, wait
#                      until it exists, at most 120 s and no longer than $KIV_STANDIN_DIR exists)
#   rules/<NN>/        answers like answer/, chosen when the single-line text in rules/<NN>/match
#                      occurs in standard input; the first match in name order wins
#   wmi_root           a folder: answer the agent's WMI fact queries from <it>/sys/class/dmi/id
#   (always)           the agent's metrics script is answered from /proc unless a rule matches
#   env_keys           names of environment variables to record, one per line
#   calls/<n>.*        the record of call n (0, 1, ...): argv (arguments, each ended by NUL),
#                      stdin, cwd, env (NAME=value, each ended by NUL), pid, child and detached
#                      (pids of the started children), recorded (argv, cwd, pid and env are
#                      written), done (written just before exiting)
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
# The call is visible to the tests from here on: its arguments, folder, pid and environment are
# written.
true > "$rec.recorded"

ans=$base/answer
if [ -f "$ans/stdout_first" ] && [ -f "$ans/stdout" ]; then cat "$ans/stdout"; fi
cat > "$rec.stdin"

script=
nl='
'
while IFS= read -r line || [ -n "$line" ]; do script=$script$line$nl; done < "$rec.stdin"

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

# The agent's metrics script: measured on Linux from /proc, for the agent (the parent of this
# call when its name is kiv-lumo-agent) and its powershell.exe children (this call included);
# the size of the data folder ($KIV_DATA_DIR) stands for the size of the maker's folder. Averages
# over each process's life stand for the processor-time counters. Rules still go first.
if [ -z "$matched" ]; then
  case $script in
    *'\Process(kiv-lumo-agent)\% Processor Time'*)
      agent=$PPID
      comm=
      [ -r "/proc/$agent/comm" ] && IFS= read -r comm < "/proc/$agent/comm"
      [ "$comm" = kiv-lumo-agent ] || agent=
      children=
      if [ -n "$agent" ]; then
        for d in /proc/[0-9]*; do
          line=
          { IFS= read -r line < "$d/stat"; } 2>/dev/null || continue
          name=${line#*(}
          name=${name%)*}
          rest=${line##*) }
          set -- $rest
          [ "$2" = "$agent" ] || continue
          case $name in *powershell* | *pwsh*) children="$children ${d#/proc/}" ;; esac
        done
      fi
      dir=${KIV_DATA_DIR:-/var/lib/KIV/KIVLumoAgent}
      { [ -d "$dir" ] && find "$dir" -type f -printf '%s\n' 2>/dev/null; } |
        awk -v agent="$agent" -v children="$children" '
          function num(v,   s) {
            s = sprintf("%.3f", v)
            sub(/0+$/, "", s)
            sub(/\.$/, "", s)
            return s == "-0" ? "0" : s
          }
          function cpu(pid,   line, f) {
            if ((getline line < ("/proc/" pid "/stat")) <= 0) return 0
            close("/proc/" pid "/stat")
            sub(/^.*\) /, "", line)
            split(line, f, " ")
            life = uptime - f[20] / 100
            return life > 0 ? (f[12] + f[13]) / 100 / life * 100 : 0
          }
          { bytes += $1 }
          END {
            getline up < "/proc/uptime"
            split(up, u, " ")
            uptime = u[1]
            mem = 0; agent_cpu = 0; hours = 0
            if (agent != "") {
              while ((getline s < ("/proc/" agent "/status")) > 0) {
                if (s ~ /^VmRSS:/) { split(s, m, " "); mem = m[2] / 1024 }
              }
              agent_cpu = cpu(agent)
              if ((getline st < ("/proc/" agent "/stat")) > 0) {
                sub(/^.*\) /, "", st)
                split(st, g, " ")
                hours = (uptime - g[20] / 100) / 3600
              }
            }
            n = split(children, c, " ")
            list = ""
            for (i = 1; i <= n; i++) list = list (i > 1 ? "," : "") num(cpu(c[i]))
            printf "{\"memory_mb\":%s,\"disk_mb\":%s,\"cpu\":%s,\"children_cpu\":[%s],\"uptime_as_hours\":%s}\r\n",
              num(mem), num(bytes / 1048576), num(agent_cpu), list, num(hours)
          }'
      : > "$rec.done"
      exit 0
      ;;
  esac
fi

if [ -f "$ans/child" ]; then
  sleep 300 < /dev/null > /dev/null 2>&1 &
  echo $! > "$rec.child"
fi
if [ -f "$ans/detached" ]; then
  setsid sleep 300 < /dev/null > /dev/null 2>&1 &
  echo $! > "$rec.detached"
fi
if [ -f "$ans/stderr_flood" ]; then
  IFS= read -r flood < "$ans/stderr_flood"
  yes 'the same line of error output, over and over' | head -c "$flood" >&2
fi
[ -f "$ans/stderr" ] && cat "$ans/stderr" >&2
if [ -f "$ans/stdout_flood" ]; then
  IFS= read -r flood < "$ans/stdout_flood"
  yes 'the same line of output, over and over' | head -c "$flood"
fi
if [ -f "$ans/stdout" ] && { [ -n "$matched" ] || [ ! -f "$ans/stdout_first" ]; }; then
  cat "$ans/stdout"
fi
if [ -f "$ans/hold" ]; then
  IFS= read -r hold < "$ans/hold"
  waits=0
  while [ ! -e "$hold" ] && [ -d "$base" ] && [ "$waits" -lt 2400 ]; do
    sleep 0.05
    waits=$((waits + 1))
  done
fi
if [ -f "$ans/delay" ]; then
  IFS= read -r delay < "$ans/delay"
  sleep "$delay"
fi
code=0
[ -f "$ans/exit_code" ] && IFS= read -r code < "$ans/exit_code"
: > "$rec.done"
exit "$code"
