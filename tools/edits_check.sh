#!/usr/bin/env bash
# The main job on built-in profiles changed in one field (fenlow demo
# --device edits lists them). Each row names the edit, the seconds each
# phase streams, the result line it must print, and a trace line it must
# print: either every phase passes (the streams arrive unbroken), or the
# changed setting is refused with a clear trace line and the phases that
# need it fail at once. Never a crash, a hang, or a start that then streams
# nothing.
set -uo pipefail
fenlow=$1
failures=0
all="start=passed wavert-render=passed wavert-capture=passed asio-duplex=passed unplug=passed"
# The engine runs capture beside render, so a refused capture setting fails both.
refused="start=passed wavert-render=failed wavert-capture=failed asio-duplex=failed unplug=passed"
check() {
  local name=$1 seconds=$2 expected=$3 trace=$4
  local out rc result
  out=$(timeout 60 "$fenlow" demo --device "$name" --play "$seconds" --asio "$seconds" --panel none 2>&1)
  rc=$?
  # Here-strings, not pipes: a grep -q that exits early must not fail the writer.
  result=$(grep '^result:' <<< "$out" | sed 's/^result: *//')
  local want_rc=0
  [ "$expected" = "$refused" ] && want_rc=1
  if [ "$rc" != "$want_rc" ] || [ "$result" != "$expected" ]; then
    echo "FAILED: $name exited $rc (expected $want_rc), result '$result', expected '$expected'"
    failures=$((failures + 1))
  elif [ -n "$trace" ] && ! grep -qF -- "$trace" <<< "$out"; then
    echo "FAILED: $name printed no trace line with '$trace'"
    failures=$((failures + 1))
  fi
  # Unbroken means no break and no underrun in any phase.
  if [ "$expected" = "$all" ] && grep -E '^  (wavert|asio)' <<< "$out" | grep -qE '[1-9][0-9]* (breaks|underruns)'; then
    echo "FAILED: $name streamed with breaks or underruns"
    failures=$((failures + 1))
  fi
}

# wMaxPacketSize: bits 11-12 mean nothing at full speed (the stack masks
# them); two transactions at high speed are sized as two.
check edit-fs-capture-max-packet-bit11 1 "$all" ""
check edit-hs-capture-max-packet-two-transactions 1 "$all" ""
# Reserved bits and the reserved transaction count: the stack refuses the setting.
check edit-fs-capture-max-packet-reserved 1 "$refused" \
  "interface 2 alternate 1 refused: endpoint 82 (bmAttributes 0x05, wMaxPacketSize 0x2184, bInterval 1) has reserved bits set in wMaxPacketSize"
check edit-hs-capture-max-packet-reserved 1 "$refused" \
  "interface 2 alternate 1 refused: endpoint 82 (bmAttributes 0x05, wMaxPacketSize 0x4096, bInterval 1) has reserved bits set in wMaxPacketSize"
check edit-hs-capture-max-packet-multiplier-3 1 "$refused" \
  "has the reserved additional transaction count 3 in wMaxPacketSize"
# A feedback endpoint declaring more than it sends.
check edit-hs-feedback-max-packet-8 3 "$all" ""

# bInterval: what the stack serves and the driver streams, or a refusal.
check edit-hs-capture-interval-3 1 "$all" ""
check edit-fs-capture-interval-4 1 "$refused" \
  "interface 2 alternate 1 refused: data endpoint 82 bInterval 4 is served every 8 frames; the driver streams a packet at least every 1"
check edit-hs-capture-interval-5 1 "$refused" \
  "interface 2 alternate 1 refused: data endpoint 82 bInterval 5 is served every 16 microframes; the driver streams a packet at least every 8"
check edit-hs-capture-interval-0 1 "$refused" "has an isochronous bInterval outside 1 to 16"

# Clocks: what the ranges offer is what opens.
check edit-clock-resolution-zero 1 "$all" ""
check edit-selector-pin-dangling 1 "$all" "clock selector 9: pin 2 (clock 126) leads to no clock source"

# Endpoint order, and an asynchronous render endpoint without feedback on a
# drifting clock: paced by capture, long enough for nominal pacing to underrun.
check edit-uac1-synch-endpoint-first 1 "$all" "render interface 1, capture interface 2"
check edit-render-feedback-undeclared 30 "$all" \
  "interface 1: asynchronous render endpoint 01 without feedback: paced by capture"
exit $((failures != 0))
