#!/usr/bin/env bash
# The README's first steps as a new user takes them, with the demo's own ports moved to free
# ones: `scripts/demo` prints its jobs; an administrator made in the demo's folder (one at level 5
# too) logs in to the pages of `scripts/demo --keep` (200 on the access page and the remote panel
# page). Fails when the demo prints nothing or a step is not as the README says.
# It runs the programs of the build the suite runs in (building only those three when they are
# missing, never the whole tree), and the demo's folder is a temporary one beside links to that
# build, so a user's own build/demo (accounts, keys, a demo running there) is never touched.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
fail() { echo "demo test: $*" >&2; exit 1; }

# A port base whose seven ports (N..N+2, N+100..N+102 and the web port N+200) are free now.
pick() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    base = random.randrange(20000, 30000)
    ports = [base, base + 1, base + 2, base + 100, base + 101, base + 102, base + 200]
    try:
        held = []
        for p in ports:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                s = socket.socket(socket.AF_INET, kind)
                s.bind(("127.0.0.1", p))
                held.append(s)
        for s in held: s.close()
        print(base)
        break
    except OSError:
        for s in held: s.close()
PY
}
# 0. Option mistakes are said before anything is built or started.
for bad in "--port-base" "--jobs" "--jobs --keep"; do
  said=$(bash "$root/scripts/demo" $bad 2>&1) && fail "scripts/demo $bad succeeded"
  grep -q "needs a value" <<<"$said" || fail "scripts/demo $bad said: $said"
done
# An unknown option, the demo called by a path relative to another folder: said with the usage.
said=$(cd / && bash "${root#/}/scripts/demo" --bogus 2>&1) && fail "scripts/demo --bogus succeeded"
grep -q "unknown argument --bogus" <<<"$said" && grep -q "scripts/demo \[--jobs N\]" <<<"$said" ||
  fail "scripts/demo --bogus from / said: $said"

base=$(pick)
[ -n "$base" ] || fail "no free ports found"
http=$((base + 200))

programs=(app/varnolt tools/sim-controller/sim-controller tools/sim-rip/sim-rip)
for p in "${programs[@]}"; do
  [ -x "$build/$p" ] && continue
  cmake --build "$build" -j "${JOBS:-3}" --target varnolt sim-controller sim-rip >/dev/null ||
    fail "cannot build the demo's programs in $build"
  break
done
# The demo as the README runs it, on this build's programs, in a folder of the test's own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$build/app" "$work/app"
ln -s "$build/tools" "$work/tools"
ln -s "$build/Skins" "$work/Skins"
run=$work/demo
mkdir -p "$run"
export DEMO_SKIP_BUILD=1

# A taken controller port is said with the reason and the way round it.
holder=$(mktemp)
python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
print("held", flush=True); time.sleep(120)' "$base" >"$holder" &
held=$!
for _ in $(seq 1 100); do grep -q held "$holder" && break; sleep 0.1; done
taken=$(BUILD_DIR=$work timeout 240 bash "$root/scripts/demo" --port-base "$base" --http-port "$http" 2>&1) &&
  { kill $held; fail "scripts/demo ran on a taken port"; }
kill $held; wait $held 2>/dev/null || true; rm -f "$holder"
grep -q "Address already in use" <<<"$taken" || { echo "$taken"; fail "the taken port's reason is not said"; }
grep -q -- "--port-base" <<<"$taken" || { echo "$taken"; fail "the taken port's hint is not said"; }

# 1. The main job: every job printed, each step said.
out=$(BUILD_DIR=$work timeout 240 bash "$root/scripts/demo" --port-base "$base" --http-port "$http" --jobs 2 2>&1) ||
  { echo "$out"; fail "scripts/demo failed"; }
echo "$out" | sed 's/^/  | /'
[ -n "$out" ] || fail "scripts/demo printed nothing"
for said in "== varnolt is up" "RIP data port listening on TCP port $((base + 100))" \
            'sim-rip: sent job "demo-2"' "== the controller reports" "== job store:"; do
  grep -qF -- "$said" <<<"$out" || fail "scripts/demo did not say: $said"
done
[ "$(grep -c '^sim-controller: .*job "' <<<"$out" || true)" -ge 2 ] || grep -q '  job "' "$run/controller.log" ||
  fail "the controller reports no printed job"

# 2. The README's way to the demo's pages: an administrator made in its folder, the demo kept.
(cd "$run" && printf 'first-pass\n' | "$build/app/varnolt" -create_admin:chief) || fail "-create_admin:chief failed"
(cd "$run" && printf 'dev-pass\n' | "$build/app/varnolt" -create_admin:dev -admin_level:5) ||
  fail "-create_admin:dev -admin_level:5 failed"
# The site's own keys, as the start-up asks: the demo gives them to the controller and the RIP.
printf '{ "handshake_key": "demo-site-handshake-22", "pass_through_key": "demo-site-passthru--22" }\n' \
  >"$run/varnolt_keys.json"
log=$(mktemp)
BUILD_DIR=$work setsid bash "$root/scripts/demo" --port-base "$base" --http-port "$http" --jobs 1 --keep >"$log" 2>&1 &
demo=$!
stop() { kill -INT -- "-$demo" 2>/dev/null || true; for _ in $(seq 1 200); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done; }
for _ in $(seq 1 1200); do grep -q "== running" "$log" && break; kill -0 "$demo" 2>/dev/null || break; sleep 0.2; done
grep -q "== running" "$log" || { cat "$log"; stop; fail "scripts/demo --keep did not come up"; }
code() { curl -s -o /dev/null -m 10 -w '%{http_code}' -u "$1" "http://127.0.0.1:$http$2"; }
grep -q 'sim-rip: sent job "demo"' "$log" || { cat "$log"; stop; fail "the RIP with the site's key was not taken"; }
grep -q "built-in default keys" "$log" && { cat "$log"; stop; fail "the site's keys were not read"; }
access=$(code chief:first-pass /varnolt/access)
remote=$(code dev:dev-pass /varnolt/remote)
stop
rm -f "$log"
[ "$access" = 200 ] || fail "the README's demo log-in got $access on /varnolt/access"
[ "$remote" = 200 ] || fail "the level-5 account got $remote on /varnolt/remote"
echo "demo test: the demo printed its jobs; chief got 200 on the access page, dev 200 on the remote page"
