#!/usr/bin/env bash
# Renders through the VST2 host tool with the Ride and Crash files of an unpacked demo kit
# hanging (the stall library, preloaded), as a user meets a network disk that stops answering.
#
#   tests/plugin-so/stall/run-checks.sh [BUILD] [CHECK...]
#
# BUILD: the build tree (default build; needs pelmor-host, Pelmor.so, pelmor-test-stall,
# pelmor-demokit and the demo content). Checks (default: all):
#   start    opens and reads stalled from the start: a 4 s render at --settle 0
#   unload   stalled after resume, the plug-in unloaded, the reads released 3 s later: the
#            process must be alive a second after
#   release  stalled after resume, released at 2.1 s of an 8 s render: Ride in seconds 4-8
#            against the whole kit's render
#   big      a kit of 384 Ride/Crash files (--layers 4 --alternates 16 --length 1), stalled
#            after resume: a 4 s render, Kick/Snare/HiHat against the whole kit's
# and, each a 4 s render at --settle 0 that passes when it ends within 300 s with the levels
# asked for (RMS over 0-4 s, within 0.5 dB of the reference's):
#   slow     every sample open and read 120 ms slower: Kick/Snare/HiHat against the plain render
#   ridehang Ride and Crash files hung from the start, every other sample open and read 20 ms
#            slower: Kick/Snare/HiHat against the render of the kit without Ride and Crash
#   bigcap   the kit of 6,912 files (--layers 12 --alternates 16 --length 1), its 1,152 Ride and
#            Crash files hung from the start: Kick/Snare/HiHat against the render without them
#   allhang  the same kit with every sample file hung from the start: the render ends, silent
# Each check prints its wall time, exit status and the channel comparison; a host still running
# after PELMOR_CHECK_LIMIT seconds (default 400; 300 in the last four) is stopped (exit 124).
set -uo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build}
shift || true
checks=("$@")
[ ${#checks[@]} -eq 0 ] && checks=(start unload release big slow ridehang bigcap allhang)

bin=$PWD/$build/bin
stall=$PWD/$build/lib/libpelmor-test-stall.so
app="$PWD/$build/demo-content/Vemora Audio/Brontal 2/App"
for f in "$bin/pelmor-host" "$PWD/$build/lib/Pelmor.so" "$stall" "$bin/pelmor-demokit" "$app/Params.csv"; do
  [ -e "$f" ] || { echo "missing $f: build pelmor-host, pelmor-vst2-plugin, pelmor-test-stall, pelmor-demokit, demo-content" >&2; exit 1; }
done
work=$(mktemp -d /tmp/pelmor-stall-checks.XXXXXX)
echo "work folder: $work"
export HOME=$work/home
mkdir -p "$HOME"

# A plug-in folder of its own: Pelmor.so beside an app folder whose kit is unpacked (the
# plug-in finds its app through installData beside its real path, so the library is copied).
# $1: folder, $2: the kit's folder, $3: "link" to hard-link the kit's files rather than copy.
plugin_folder() {
  mkdir -p "$1/lib/installData" "$1/App"
  cp "$PWD/$build/lib/Pelmor.so" "$1/lib/"
  ln -sfn "$1/App" "$1/lib/installData/installData_app"
  for f in "$app"/*; do
    case "$f" in *.tarnbox) ;; *) ln -sfn "$f" "$1/App/" ;; esac
  done
  if [ "${3:-}" = link ]; then
    cp -rl "$2" "$1/App/DemoKit"
  else
    cp -r "$2" "$1/App/DemoKit"
  fi
}

# The same plug-in folder with the kit's Ride and Crash sample files removed: $1 folder, $2 kit.
plugin_folder_without_ride_crash() {
  plugin_folder "$1" "$2" link
  rm -f "$1/App/DemoKit/Samples/Ride/"*.wav "$1/App/DemoKit/Samples/Crash/"*.wav
}

# MIDI: kick, snare, hi-hat, ride on every beat and a crash every bar, for $1 seconds at 120 BPM.
groove() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys
seconds, path = float(sys.argv[1]), sys.argv[2]
events = []  # (tick, note, velocity); 480 ticks a beat, a beat 0.5 s
beats = int(seconds * 2) - 2  # the host adds 2 s of ring-out after the last note
for b in range(beats):
    t = b * 480
    events += [(t, 38 if b % 2 else 36, 100 + 5 * (b % 3)), (t, 42, 90), (t + 240, 42, 60), (t, 51, 70 + 7 * (b % 8))]
    if b % 4 == 0:
        events.append((t, 49, 120))
events.sort()
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)
track, last = b"", 0
for t, note, vel in events:
    track += vlq(t - last) + bytes([0x99, note, vel])
    last = t
track += b"\x00\xff\x2f\x00"
with open(path, "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)
EOF
}

# Renders: $1 plug-in folder, $2 MIDI, $3 output, then environment for the stall library. The
# variable limit (seconds) overrides PELMOR_CHECK_LIMIT; the wall time is left in took_ms.
render() {
  local folder=$1 midi=$2 out=$3
  shift 3
  local seconds=${limit:-${PELMOR_CHECK_LIMIT:-400}}
  local start=$(date +%s%N)
  # A host that hangs is stopped after the limit (exit 124).
  timeout -k 10 "$seconds" env "$@" "$bin/pelmor-host" "$folder/lib/Pelmor.so" "$midi" "$out" --settle 0 \
      > "$out.log" 2>&1
  local status=$?
  took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '  %s: exit %d after %d.%03d s (limit %d s)\n' "$(basename "$out")" "$status" $((took_ms / 1000)) \
      $((took_ms % 1000)) "$seconds"
  grep -E "pelmor-stall|rendered|first block|kit was still" "$out.log" | grep -v holding | sed 's/^/    /'
  return $status
}

# One line that sums a check up: $1 check, $2 the render's exit status, $3 whether its output
# has what it should (0: yes). Wall time from the last render (took_ms).
verdict() {
  local result=PASS why=""
  if [ "$2" -eq 124 ] || [ "$2" -eq 137 ]; then
    result=FAIL why=", stopped at the time limit"
  elif [ "$2" -ne 0 ]; then
    result=FAIL why=", the host failed"
  elif [ "$3" -ne 0 ]; then
    result=FAIL why=", output off"
  fi
  printf 'check %s: %s (wall %d.%03d s, exit %d%s)\n' "$1" "$result" $((took_ms / 1000)) $((took_ms % 1000)) "$2" "$why"
}

# Compares channels of two renders: $1 whole, $2 other, $3 from second, $4 to second, then names.
compare() {
  python3 - "$@" <<'EOF'
import struct, sys
def read(path):
    data = open(path, "rb").read()
    pos, channels, frames = 12, 0, None
    while pos < len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if tag == b"fmt ":
            channels = struct.unpack("<H", data[pos + 10:pos + 12])[0]
        if tag == b"data":
            body = data[pos + 8:pos + 8 + size]
            return channels, [struct.unpack_from("<%df" % (len(body) // 4), body)[c::channels] for c in range(channels)]
        pos += 8 + size + (size & 1)
names = ["Mix", "Mix", "Kick", "Snare", "HiHat", "Tom 1", "Tom 2", "Tom 3", "Tom 4", "Crash", "Ride"]
a, b = read(sys.argv[1])[1], read(sys.argv[2])[1]
first, last = int(float(sys.argv[3]) * 48000), int(float(sys.argv[4]) * 48000)
for piece in sys.argv[5:]:
    c = names.index(piece)
    x, y = a[c][first:last], b[c][first:last]
    diff = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), None)
    peak_a, peak_b = max(map(abs, x), default=0), max(map(abs, y), default=0)
    print("    %-6s %s-%s s: whole kit peak %.3f, stalled peak %.3f, %s" % (piece, sys.argv[3], sys.argv[4], peak_a, peak_b,
          "exact" if diff is None and len(x) == len(y) else "differs from %.3f s" % ((first + (diff or 0)) / 48000)))
EOF
}

# Channel levels of two renders: $1 reference, $2 other, $3 from second, $4 to second, $5 the dB
# they may differ by, then names. Exit 0 when every channel's RMS is within that of the
# reference's (and the reference's is not silent).
levels() {
  python3 - "$@" <<'EOF'
import math, struct, sys
def read(path):
    try:
        data = open(path, "rb").read()
    except OSError:
        return None
    pos, channels = 12, 0
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if tag == b"fmt ":
            channels = struct.unpack("<H", data[pos + 10:pos + 12])[0]
        if tag == b"data" and channels:
            body = data[pos + 8:pos + 8 + size]
            body = body[:len(body) // (4 * channels) * 4 * channels]
            return [struct.unpack_from("<%df" % (len(body) // 4), body)[c::channels] for c in range(channels)]
        pos += 8 + size + (size & 1)
    return None
def db(x):
    power = sum(v * v for v in x) / len(x) if x else 0.0
    return 10 * math.log10(power) if power > 0 else -math.inf
names = ["Mix", "Mix", "Kick", "Snare", "HiHat", "Tom 1", "Tom 2", "Tom 3", "Tom 4", "Crash", "Ride"]
a, b = read(sys.argv[1]), read(sys.argv[2])
first, last, tolerance = int(float(sys.argv[3]) * 48000), int(float(sys.argv[4]) * 48000), float(sys.argv[5])
if a is None or b is None:
    print("    no WAV data in %s" % (sys.argv[1] if a is None else sys.argv[2]))
    sys.exit(1)
ok = True
for piece in sys.argv[6:]:
    c = names.index(piece)
    da, dbb = db(a[c][first:last]), db(b[c][first:last])
    within = da > -math.inf and dbb > -math.inf and abs(dbb - da) <= tolerance
    ok = ok and within
    print("    %-6s %s-%s s: RMS %.2f dB, reference %.2f dB: %s" % (piece, sys.argv[3], sys.argv[4], dbb, da,
          "within %.1f dB" % tolerance if within else "OFF by more than %.1f dB" % tolerance))
sys.exit(0 if ok else 1)
EOF
}

# Exit 0 when every channel of $1 is silent (peak below -120 dBFS).
silent() {
  python3 - "$1" <<'EOF'
import struct, sys
try:
    data = open(sys.argv[1], "rb").read()
except OSError:
    data = b""
pos, peak, frames = 12, None, 0
while pos + 8 <= len(data):
    tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
    if tag == b"data":
        body = data[pos + 8:pos + 8 + size]
        samples = struct.unpack_from("<%df" % (len(body) // 4), body)
        peak, frames = max(map(abs, samples), default=0.0), len(samples)
    pos += 8 + size + (size & 1)
if peak is None:
    print("    no WAV data")
    sys.exit(1)
print("    peak of every channel: %g (%d samples)" % (peak, frames))
sys.exit(0 if peak < 1e-6 else 1)
EOF
}

# The 6,912-file kit of bigcap and allhang, made once: its folder on stdout.
# A check whose render must end within 300 s with its Kick, Snare and HiHat within 0.5 dB of
# the reference: checked NAME REFERENCE.wav FOLDER ENV..., the stall library preloaded.
checked() {
  local name=$1 reference=$2 folder=$3
  shift 3
  limit=300 render "$folder" "$work/groove4.mid" "$work/out-$name.wav" PELMOR_STALL_LOG=1 "$@" LD_PRELOAD="$stall"
  local status=$?
  levels "$reference" "$work/out-$name.wav" 0 4 0.5 Kick Snare HiHat
  verdict "$name" $status $?
}

bigcap_kit() {
  if [ ! -e "$work/bigcapkit/.made" ]; then
    "$bin/pelmor-demokit" "$work/bigcapkit" --wav-only --layers 12 --alternates 16 --length 1 > /dev/null &&
        touch "$work/bigcapkit/.made"
  fi
  echo "$work/bigcapkit/wav"
}

stalled_paths='*/DemoKit/Samples/Ride/*:*/DemoKit/Samples/Crash/*'
all_samples='*/DemoKit/Samples/*'
# "After resume": armed once the host opens its output file, which it does after resume.
after_resume=(PELMOR_STALL_LOG=1 PELMOR_STALL_PATHS="$stalled_paths" "PELMOR_STALL_ARM=open:*/out-*.wav*")

plugin_folder "$work/demo" "$PWD/$build/demo-kit/wav"
groove 4 "$work/groove4.mid"
groove 8 "$work/groove8.mid"
for check in "${checks[@]}"; do
  case $check in
  start)
    echo "check start: opens and reads stalled from the start, 4 s at --settle 0"
    render "$work/demo" "$work/groove4.mid" "$work/out-whole4.wav"
    render "$work/demo" "$work/groove4.mid" "$work/out-start.wav" PELMOR_STALL_PATHS="$stalled_paths" \
        PELMOR_STALL_AT_EXIT=0 LD_PRELOAD="$stall"
    compare "$work/out-whole4.wav" "$work/out-start.wav" 0 4 Kick Snare HiHat Ride Crash
    ;;
  unload)
    echo "check unload: stalled after resume, unloaded, released 3 s later"
    render "$work/demo" "$work/groove4.mid" "$work/out-unload.wav" "${after_resume[@]}" PELMOR_STALL_AT_EXIT=3 \
        LD_PRELOAD="$stall"
    ;;
  release)
    echo "check release: stalled after resume, released at 2.1 s of an 8 s render"
    render "$work/demo" "$work/groove8.mid" "$work/out-whole8.wav"
    channels=$(grep -o '[0-9][0-9]* channels' "$work/out-whole8.wav.log" | head -1 | cut -d' ' -f1)
    bytes=$(python3 -c "print(int(2.1 * 48000) * $channels * 4)")
    render "$work/demo" "$work/groove8.mid" "$work/out-release.wav" "${after_resume[@]}" \
        "PELMOR_STALL_RELEASE=written:*/out-release.wav*=$bytes" PELMOR_STALL_AT_EXIT=0 LD_PRELOAD="$stall"
    compare "$work/out-whole8.wav" "$work/out-release.wav" 2.5 8 Ride Crash Kick
    compare "$work/out-whole8.wav" "$work/out-release.wav" 4 8 Ride
    ;;
  big)
    echo "check big: 384 Ride/Crash files stalled after resume, 4 s"
    "$bin/pelmor-demokit" "$work/bigkit" --wav-only --layers 4 --alternates 16 --length 1 > /dev/null
    plugin_folder "$work/big" "$work/bigkit/wav"
    echo "  Ride/Crash files: $(ls "$work/big/App/DemoKit/Samples/Ride" "$work/big/App/DemoKit/Samples/Crash" | grep -c wav)"
    render "$work/big" "$work/groove4.mid" "$work/out-bigwhole.wav"
    render "$work/big" "$work/groove4.mid" "$work/out-big.wav" "${after_resume[@]}" PELMOR_STALL_AT_EXIT=0 \
        LD_PRELOAD="$stall"
    compare "$work/out-bigwhole.wav" "$work/out-big.wav" 0 4 Kick Snare HiHat
    ;;
  slow)
    echo "check slow: every sample open and read 120 ms slower, 4 s"
    [ -e "$work/out-whole4.wav" ] || render "$work/demo" "$work/groove4.mid" "$work/out-whole4.wav"
    checked slow "$work/out-whole4.wav" "$work/demo" PELMOR_SLOW_PATHS="$all_samples" PELMOR_SLOW_MS=120
    ;;
  ridehang)
    echo "check ridehang: Ride and Crash hung from the start, every other sample read 20 ms slower, 4 s"
    [ -e "$work/noridecrash" ] || plugin_folder_without_ride_crash "$work/noridecrash" "$PWD/$build/demo-kit/wav"
    render "$work/noridecrash" "$work/groove4.mid" "$work/out-noridecrash.wav"
    checked ridehang "$work/out-noridecrash.wav" "$work/demo" PELMOR_STALL_PATHS="$stalled_paths" \
        PELMOR_SLOW_PATHS="$all_samples" PELMOR_SLOW_MS=20 PELMOR_STALL_AT_EXIT=0
    ;;
  bigcap)
    echo "check bigcap: 1,152 Ride/Crash files of 6,912 hung from the start, 4 s"
    kit=$(bigcap_kit)
    [ -e "$work/bigcap" ] || plugin_folder "$work/bigcap" "$kit" link
    [ -e "$work/bigcap-noridecrash" ] || plugin_folder_without_ride_crash "$work/bigcap-noridecrash" "$kit"
    echo "  files: $(find "$work/bigcap/App/DemoKit/Samples" -name '*.wav' | wc -l), Ride/Crash:" \
        "$(find "$work/bigcap/App/DemoKit/Samples/Ride" "$work/bigcap/App/DemoKit/Samples/Crash" -name '*.wav' | wc -l)"
    render "$work/bigcap-noridecrash" "$work/groove4.mid" "$work/out-bigcap-noridecrash.wav"
    checked bigcap "$work/out-bigcap-noridecrash.wav" "$work/bigcap" PELMOR_STALL_PATHS="$stalled_paths" \
        PELMOR_STALL_AT_EXIT=0
    ;;
  allhang)
    echo "check allhang: every sample file of the 6,912-file kit hung from the start, 4 s"
    kit=$(bigcap_kit)
    [ -e "$work/bigcap" ] || plugin_folder "$work/bigcap" "$kit" link
    limit=300 render "$work/bigcap" "$work/groove4.mid" "$work/out-allhang.wav" PELMOR_STALL_LOG=1 \
        PELMOR_STALL_PATHS="$all_samples" PELMOR_STALL_AT_EXIT=0 LD_PRELOAD="$stall"
    status=$?
    silent "$work/out-allhang.wav"
    verdict allhang $status $?
    ;;
  *)
    echo "unknown check $check" >&2
    ;;
  esac
done
