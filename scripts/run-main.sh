#!/usr/bin/env bash
# The main job. Builds the optimised configuration, takes one file through the
# toolkit end to end (a test PKI and key container in a scratch folder; sign,
# verify, encrypt, decrypt; who signed, when, the chain verdict and the
# throughput of each step), then prints the throughput of the algorithms.
# A failed round trip fails the job before any benchmark runs. The job ends
# with a table of its steps, their results and throughputs.
#   JOBS=N               build with N jobs (default: every core)
#   DOSSAR_ROUNDTRIP_MIB size of the round trip's file (default 64)
#   DOSSAR_ENGINE_MIB    size of the engine's files (default 64)
#   DOSSAR_SKIP_BENCH=1  stop before the benchmarks
#   DOSSAR_MAIN_BUILD=D  run the steps over the build folder D that the
#                        caller configured (the test command's build-rtest/,
#                        which holds every program of build-release/): it is
#                        brought up to date instead of building build-release/;
#                        the token step fails rather than skips when CI=true;
#                        the benchmarks are only listed (each must start)
# Arguments go to every benchmark program (e.g. --benchmark_filter=Gost).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
log=$(mktemp)
build=${DOSSAR_MAIN_BUILD:-build-release}
token_run=$build/vxsdk-pcscd
stamp_dir=$(mktemp -d)
scratch=$(mktemp -d)
# Qt without a screen: the windows of the stamp print and of the benchmarks
# run on the offscreen platform, whose plugin's notes are no news here. The
# plugin's categorised lines are silenced by the rule; the two it prints
# without a category ("This plugin does not support propagateSizeHints()" and
# "... raise()", once per window) by qpa_quiet below. The product logs them
# as before wherever it runs.
export QT_LOGGING_RULES="qt.qpa.*=false${QT_LOGGING_RULES:+;$QT_LOGGING_RULES}"
qpa_quiet() {
  grep --line-buffered -v -x -F -e 'This plugin does not support propagateSizeHints()' \
    -e 'This plugin does not support raise()' || true
}
# Runs a command with its output through qpa_quiet; its own exit status.
quiet_run() {
  "$@" 2>&1 | qpa_quiet
  return "${PIPESTATUS[0]}"
}
# Qt, the named mutexes and the bus want a private runtime folder; a job
# started without a login session (cron, a container) has none.
own_runtime=
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
  own_runtime=$(mktemp -d)
  chmod 700 "$own_runtime"
  export XDG_RUNTIME_DIR=$own_runtime
fi

# The summary: one row per step (name, result, throughput), printed when the
# job ends, whichever way it ends.
steps=() results=() rates=()
note() { steps+=("$1") results+=("$2") rates+=("${3:--}"); }
summary() {
  [ ${#steps[@]} -gt 0 ] || return 0
  echo "== summary"
  printf '%-44s %-8s %s\n' step result throughput
  local i
  for i in "${!steps[@]}"; do
    printf '%-44s %-8s %s\n' "${steps[$i]}" "${results[$i]}" "${rates[$i]}"
  done
}
# MB/s (decimal, as the round trip quotes it) of BYTES in the time since START
# ($EPOCHREALTIME).
rate() { awk -v b="$1" -v s="$2" -v e="$EPOCHREALTIME" 'BEGIN { t = e - s; if (t > 0) printf "%.1f MB/s", b / 1e6 / t; else print "-" }'; }
# The private pcscd of the token readers lives only while this job runs.
on_exit() {
  local rc=$? r
  # A step that failed without stopping the job (a token step, a benchmark)
  # still fails it.
  for r in "${results[@]}"; do
    [ "$r" != FAILED ] || [ $rc -ne 0 ] || rc=1
  done
  summary
  rm -f "$log"
  rm -rf "$stamp_dir" "$scratch" ${own_runtime:+"$own_runtime"}
  tests/vxsdk/pcscd_harness.sh stop "$token_run" >/dev/null 2>&1 || true
  exit $rc
}
trap on_exit EXIT
start=$EPOCHREALTIME
if [ -n "${DOSSAR_MAIN_BUILD:-}" ]; then
  echo "Bringing $build/ up to date..."
  build_ok() { [ -f "$build/build.ninja" ] && cmake --build "$build" -j "${JOBS:-$(nproc)}" >"$log" 2>&1; }
else
  echo "Building the optimised configuration (build-release/)..."
  build_ok() { scripts/build.sh release >"$log" 2>&1; }
fi
if ! build_ok; then
  cat "$log"
  note "build ($build/)" FAILED
  exit 1
fi
note "build ($build/)" ok "$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.0f s", e - s }')"
roundtrip=$build/tools/roundtrip/dossar-roundtrip
mib=${DOSSAR_ROUNDTRIP_MIB:-64}
echo "== dossar-roundtrip (sign, verify, encrypt, decrypt through the toolkit)"
if [ ! -x "$roundtrip" ]; then
  echo "FAILED: $roundtrip was not built" >&2
  note "round trip, $mib MiB" FAILED
  exit 1
fi
# It also writes the verified signer as the verification stamp lists it.
if ! "$roundtrip" --size "$mib" --stamp "$stamp_dir/signatures.txt" | tee "$stamp_dir/roundtrip.out"; then
  echo "FAILED: the end-to-end round trip did not complete (see the message above)" >&2
  note "round trip, $mib MiB" FAILED
  exit 1
fi
note "round trip, $mib MiB" ok "$(sed -n 's/^\(sign .*MB\/s\) (.*/\1/p' "$stamp_dir/roundtrip.out")"
echo "== token readers (the token SDK over a private pcscd, vpcd and the card emulator)"
# Started when it can be (root, the packages, a mount namespace); otherwise the
# reason is printed and the job goes on. Under the test command with CI=true
# that is a failure.
harness_ci=
[ -z "${DOSSAR_MAIN_BUILD:-}" ] || harness_ci=${CI:-}
# The card emulator is the benchmarks' own, or the tests' where a build has
# both (the benchmarks then use the tests').
emulator=$build/bench/vxsdk/card-emulator
[ -x "$emulator" ] || emulator=$build/tests/vxsdk/card-emulator
harness_rc=0
harness_out=$(CI=$harness_ci tests/vxsdk/pcscd_harness.sh start "$token_run" "$emulator" 2>&1) ||
  harness_rc=$?
if [ $harness_rc -eq 0 ]; then
  echo "$harness_out"
  # The daemon's socket is private to this run: its PC/SC clients go there.
  PCSCLITE_CSOCK_NAME=$(sed -n 's/^socket //p' "$token_run/state")
  export PCSCLITE_CSOCK_NAME
  if "$build/bench/vxsdk/vxsdk-probe"; then
    note "token SDK probe (pcscd, vpcd, emulator)" ok
  else
    echo "FAILED: the token SDK could not read the emulator's token" >&2
    note "token SDK probe (pcscd, vpcd, emulator)" FAILED
  fi
  # The exports through vxsdk-tool: the readers, the token, and a file put
  # on the card and read back (the PIN through a descriptor, never argv).
  tool=$build/tools/vxsdk-tool/vxsdk-tool
  reader=$(sed -n 's/^reader //p' "$token_run/state")
  probe_file="$stamp_dir/token-file"
  head -c 700 /dev/urandom >"$probe_file"
  if "$tool" readers && "$tool" info "$reader" &&
    "$tool" --pin-fd 3 put "$reader" 0101 "$probe_file" 3<<<"1234" &&
    "$tool" --pin-fd 3 get "$reader" 0101 "$probe_file.back" 3<<<"1234" &&
    cmp -s "$probe_file" "$probe_file.back"; then
    echo "vxsdk-tool: 700 bytes put on the emulated token and read back"
    note "vxsdk-tool put and get, 700 bytes" ok
  else
    echo "FAILED: vxsdk-tool could not put a file on the emulated token and read it back" >&2
    note "vxsdk-tool put and get, 700 bytes" FAILED
  fi
  # The round trip once more with its key container on the emulated token.
  echo "== round trip with the key container on the token (--medium=token)"
  if DOSSAR_LIB_PATH=$build/vxsdk "$roundtrip" --size 1 --medium=token --pin-fd 3 3<<<"1234" \
    >"$stamp_dir/token.out"; then
    cat "$stamp_dir/token.out"
    note "round trip, key container on the token" ok "$(sed -n 's/^\(sign .*MB\/s\) (.*/\1/p' "$stamp_dir/token.out")"
  else
    cat "$stamp_dir/token.out"
    echo "FAILED: the round trip with the key container on the token did not complete" >&2
    note "round trip, key container on the token" FAILED
  fi
elif [ -n "$harness_ci" ] && [ "$harness_ci" != "false" ]; then
  echo "$harness_out"
  echo "FAILED: the private pcscd of the token round trip was not started" >&2
  note "token readers (private pcscd)" FAILED
else
  echo "The private pcscd was not started: ${harness_out#SKIPPED: }"
  note "token readers (private pcscd)" skipped
fi
# The verification stamp of the round trip's signature, printed through the
# printing library into a PDF (offscreen, no printer), read back by pdftotext.
echo "== vtpagina-print (verification stamp of the round trip's signature)"
if [ ! -s "$stamp_dir/signatures.txt" ]; then
  echo "FAILED: the round trip wrote no signer for the stamp" >&2
  note "verification stamp printed to PDF" FAILED
  exit 1
fi
if ! QT_QPA_PLATFORM=offscreen quiet_run "$build/bin/vtpagina-print" --template printing/templates/stamp.txt \
  --signature-list "dossar-roundtrip" --signatures "$stamp_dir/signatures.txt" --pdf "$stamp_dir/stamp.pdf"; then
  echo "FAILED: the verification stamp was not printed" >&2
  note "verification stamp printed to PDF" FAILED
  exit 1
fi
pdftotext -layout "$stamp_dir/stamp.pdf" "$stamp_dir/stamp.txt"
head -n 12 "$stamp_dir/stamp.txt"
note "verification stamp printed to PDF" ok
# The engine's operations over the same kind of scratch user: the round trip
# writes the settings tree the certificate directory writes for its PKI (the
# user as executor and recipient, the CA, the CRL folder, every entry named by
# its certificate's serial), then dsengine signs and encrypts a file through
# it. A failure fails the job.
engine_mib=${DOSSAR_ENGINE_MIB:-64}
engine_bytes=$((engine_mib << 20))
dsengine=$build/tools/dsengine/dsengine
echo "== dsengine (sign and encrypt a $engine_mib MiB file through the engine)"
mkdir -p "$scratch/docs" "$scratch/tmp" "$scratch/data"
export DOSSAR_REGISTRY_DB="$scratch/registry.db" TMPDIR="$scratch/tmp" XDG_DATA_HOME="$scratch/data"
executor=
if "$roundtrip" --size 1 --keep "$scratch/pki" --registry >"$log" 2>&1; then
  executor=$(sed -n 's/^settings tree written: executor \([^,]*\),.*/\1/p' "$log")
fi
if [ -z "$executor" ]; then
  cat "$log"
  echo "FAILED: the scratch settings tree was not written" >&2
  note "dsengine settings tree" FAILED
  exit 1
fi
grep '^settings tree written' "$log"
head -c "$engine_bytes" /dev/urandom >"$scratch/docs/file.bin"
for op in "sign --detached" "encrypt --recipient=$executor"; do
  start=$EPOCHREALTIME
  # shellcheck disable=SC2086 # the operation and its options are separate words
  if ! out=$("$dsengine" $op "$scratch/docs/file.bin" 2>"$log"); then
    cat "$log"
    echo "$out"
    echo "FAILED: dsengine $op" >&2
    note "dsengine ${op%% *}, $engine_mib MiB" FAILED
    exit 1
  fi
  note "dsengine ${op%% *}, $engine_mib MiB" ok "$(rate "$engine_bytes" "$start")"
  echo "dsengine ${op%% *}: $out"
done
# Signed, then encrypted, then back through dsengine unpack: the protocol
# must confirm the signature and the extracted document must equal the input.
echo "== dsengine unpack (the signed and encrypted $engine_mib MiB file back to its document)"
cp "$scratch/docs/file.bin" "$scratch/file.orig"
fail_unpack() {
  echo "FAILED: $1" >&2
  note "dsengine unpack, $engine_mib MiB" FAILED
  exit 1
}
if ! "$dsengine" sign "$scratch/docs/file.bin" >"$log" 2>&1 ||
  ! "$dsengine" encrypt --recipient="$executor" "$scratch/docs/file.bin.sgn" >>"$log" 2>&1; then
  cat "$log"
  fail_unpack "the file to unpack was not signed and encrypted"
fi
rm -f "$scratch/docs/file.bin" "$scratch/docs/file.bin.sgn"
start=$EPOCHREALTIME
if ! out=$("$dsengine" unpack --extract --no "$scratch/docs/file.bin.sgn.enc" 2>"$log"); then
  cat "$log"
  echo "$out"
  fail_unpack "dsengine unpack"
fi
unpack_rate=$(rate "$engine_bytes" "$start")
if ! grep -m1 "ПОДПИСЬ ПОДТВЕРЖДЕНА" "$log"; then
  cat "$log"
  fail_unpack "dsengine unpack printed no confirmed signature"
fi
if ! cmp "$scratch/file.orig" "$scratch/docs/file.bin"; then
  fail_unpack "the extracted document differs from the input"
fi
echo "dsengine unpack: $out"
note "dsengine unpack, $engine_mib MiB" ok "$unpack_rate"
# The main program's command line over the same settings tree, offscreen:
# -e to the saved recipient, then -u back; the bytes must come back whole.
echo "== dossar -e and -u (the main program's command line, 1 MiB)"
mkdir -p -m 700 "$scratch/run"
head -c $((1 << 20)) /dev/urandom >"$scratch/docs/small.bin"
cp "$scratch/docs/small.bin" "$scratch/small.orig"
dossar_step() {
  local status=0
  QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/run" timeout 120 "$build/bin/dossar" "$@" 2>"$log" ||
    status=$?
  echo "dossar $1: status $status"
  if [ "$status" -ne 0 ]; then
    cat "$log"
    note "dossar $1, 1 MiB" FAILED
    exit 1
  fi
  note "dossar $1, 1 MiB" ok
}
dossar_step -e --in="$scratch/docs/small.bin"
# What the main program encrypted, the engine's own tool opens as well.
cp "$scratch/docs/small.bin.enc" "$scratch/docs/copy.bin.enc"
if ! "$dsengine" unpack --no "$scratch/docs/copy.bin.enc" >"$log" 2>&1 || ! cmp "$scratch/small.orig" "$scratch/docs/copy.bin"; then
  cat "$log"
  echo "FAILED: dsengine unpack of what dossar -e made" >&2
  note "dsengine unpack of dossar -e" FAILED
  exit 1
fi
echo "dsengine unpack of what dossar -e made: the same bytes"
note "dsengine unpack of dossar -e" ok
rm -f "$scratch/docs/small.bin"
dossar_step -u --in="$scratch/docs/small.bin.enc"
if ! cmp "$scratch/small.orig" "$scratch/docs/small.bin"; then
  echo "FAILED: dossar -u gave other bytes than dossar -e took" >&2
  note "dossar -e then -u, bytes" FAILED
  exit 1
fi
echo "dossar -e then -u: the same $((1 << 20)) bytes"
note "dossar -e then -u, bytes" ok
# Signed by the executor, then the bare .sgn unpacked: the event log must
# say the signature is confirmed (the signer found among the personal
# entries by its serial).
echo "== dossar -s and -u (signed, then the bare .sgn checked)"
dossar_step -s --in="$scratch/docs/small.bin"
event_log=$(find "$XDG_DATA_HOME" -name 'ds*.log' -type f | head -n 1)
log_lines=0
[ -z "$event_log" ] || log_lines=$(wc -l <"$event_log")
dossar_step -u --in="$scratch/docs/small.bin.sgn"
event_log=$(find "$XDG_DATA_HOME" -name 'ds*.log' -type f | head -n 1)
if [ -z "$event_log" ] || ! tail -n +"$((log_lines + 1))" "$event_log" | grep -m1 "ПОДПИСЬ ПОДТВЕРЖДЕНА"; then
  [ -z "$event_log" ] || tail -n 40 "$event_log"
  echo "FAILED: dossar -u of the signed file did not confirm its signature" >&2
  note "dossar -s then -u, signature confirmed" FAILED
  exit 1
fi
note "dossar -s then -u, signature confirmed" ok
unset DOSSAR_REGISTRY_DB TMPDIR XDG_DATA_HOME
if [ -n "${DOSSAR_SKIP_BENCH:-}" ]; then
  echo "Benchmarks skipped (DOSSAR_SKIP_BENCH)."
  note "benchmarks" skipped
  exit 0
fi
shopt -s nullglob
benches=("$build"/bench/*/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "FAILED: no benchmark was built in $build/" >&2
  note "benchmarks" FAILED
  exit 1
fi
if [ -n "${DOSSAR_MAIN_BUILD:-}" ]; then
  # Under the test command: each benchmark program must start and list its
  # benchmarks (the engine's makes its scratch world first, small here);
  # measuring them is the main job's.
  export DOSSAR_BENCH_ENGINE_MIB=1
  for b in "${benches[@]}"; do
    if ! quiet_run "$b" --benchmark_list_tests=true >"$log"; then
      cat "$log"
      note "$(basename "$b") starts" FAILED
    fi
  done
  note "benchmarks start (${#benches[@]} programs)" ok
  exit 0
fi
# The engine's large-file rows at 64 MiB here; 1 GiB (the default) by hand.
export DOSSAR_BENCH_ENGINE_MIB=${DOSSAR_BENCH_ENGINE_MIB:-${DOSSAR_BENCH_MIB:-64}}
for b in "${benches[@]}"; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  start=$EPOCHREALTIME
  result=ok
  quiet_run taskset -c 0 "$b" --benchmark_min_time=0.2 "$@" || quiet_run "$b" --benchmark_min_time=0.2 "$@" ||
    result=FAILED
  note "$(basename "$b")" "$result" "$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.0f s", e - s }')"
done
