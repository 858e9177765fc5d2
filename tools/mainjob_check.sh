#!/usr/bin/env bash
# The main job's phase report: each row runs it on one device and compares
# the exit status and the result line.
set -uo pipefail
fenlow=$1
data=$2
bad=$(mktemp)
posted=$(mktemp)
trap 'rm -f "$bad" "$posted"' EXIT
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
  # One expected text per line, each somewhere in the result or the output.
  local missing=""
  while IFS= read -r e; do
    grep -qF -- "$e" <<< "$result$out" || missing="$missing '$e'"
  done <<< "$expected"
  if [ "$rc" != "$status" ] || [ -n "$missing" ]; then
    echo "FAILED: $* exited $rc (expected $status), result '$result', missing$missing"
    failures=$((failures + 1))
  fi
}
all="start=passed wavert-render=passed wavert-capture=passed asio-duplex=passed unplug=passed"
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
# The same text as posted: numbered by a paste site, then quoted in a reply.
awk '{ printf "> %4d. %s\n", NR, $0 }' "$data/uac2-desk-interface.lsusb.txt" > "$posted"
check 0 "$all" --descriptors "$posted"
# The same device from its descriptor bytes alone, as a hex dump and as a
# binary file: it answers a placeholder for every string its descriptors name.
check 0 "$all"$'\n''serial number "String 3 (iSerialNumber)"' --descriptors "$data/uac2-desk-interface.hex"
check 0 "$all"$'\n''serial number "String 3 (iSerialNumber)"' --descriptors "$data/uac2-desk-interface.bin"
# The bytes as xxd prints them.
check 0 "$all"$'\n''serial number "String 3 (iSerialNumber)"' --descriptors "$data/uac2-desk-interface.xxd"
# As an lsusb release without Audio 2.0 prints it, strings unreadable.
check 0 "$all"$'\n''serial number "String 3 (iSerialNumber)"' \
  --descriptors "$data/uac2-desk-interface-old-release.lsusb.txt"
# Strings are optional: a device without any, stalling even the LANGID list.
check 0 "$all"$'\n''the device has no strings' --device generic-uac2-hs-no-strings
# A dump cut off inside a descriptor: the line and why.
head -n 57 "$data/uac2-desk-interface-old-release.lsusb.txt" > "$bad"
check 2 "line 54: bLength 8, but the fields make 3 bytes" --descriptors "$bad"
exit $((failures != 0))
