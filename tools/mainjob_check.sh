#!/usr/bin/env bash
# The main job's phase report: each row runs it on one device and compares
# the exit status and the result line.
set -uo pipefail
fenlow=$1
data=$2
bad=$(mktemp)
trap 'rm -f "$bad"' EXIT
printf 'Device Descriptor:\n  bLength 18\n  bDescriptorType 1\n  bcdUSB two\n' > "$bad"
failures=0
check() {
  local status=$1 expected=$2; shift 2
  local out rc
  out=$("$fenlow" demo "$@" --play 1 --asio 1 --panel none 2>&1)
  rc=$?
  local result
  # Here-strings, not pipes: under pipefail a grep -q that has seen its line
  # and exits makes the writer's SIGPIPE fail the whole pipe.
  result=$(grep '^result:' <<< "$out" | sed 's/^result: *//')
  if [ "$rc" != "$status" ] || ! grep -qF -- "$expected" <<< "$result$out"; then
    echo "FAILED: $* exited $rc (expected $status), result '$result', expected '$expected'"
    failures=$((failures + 1))
  fi
}
check 0 "start=passed wavert-render=passed wavert-capture=passed asio-duplex=passed unplug=passed" --device fenlow-0c91
# A microphone cannot play: not a failure.
check 0 "start=passed wavert-render=not-supported wavert-capture=passed asio-duplex=passed unplug=passed" \
  --device generic-uac1-fs-capture-only
# A refused device: the rest is not run, the unplug still is.
check 1 "start=failed wavert-render=not-run wavert-capture=not-run asio-duplex=not-run unplug=passed" \
  --device malformed-blength-zero
# A device from lsusb text, with its own strings.
check 0 "start=passed wavert-render=passed wavert-capture=passed asio-duplex=passed unplug=passed" \
  --descriptors "$data/uac2-desk-interface.lsusb.txt"
check 2 "line 4: cannot read the value 'two' of bcdUSB" --descriptors "$bad"
exit $((failures != 0))
