#!/bin/sh
# Requests per second, p50/p99 latency and time-outs of the framework's HTTP server for a small
# static file, and of nginx (one worker per core) serving the same file in the same run, with
# wrk; prints both and the ratio of their requests per second last.
#
#   bench/http/run.sh [build-dir] [seconds] [connections] [threads] [addresses]
#
# addresses: how many client addresses wrk's connections come from, or a list of counts
# ("1 4": a measurement of both servers for each, in this run). 1 is 127.0.0.1; N > 1 are
# 127.0.0.2 and up, given to the connections in turn by the preloaded bench_connect_from.so.
#
# Needs the Debian packages wrk and nginx (nginx-light is enough) and a build with the
# benchmarks (bench_http_server). Uses loopback only.
set -eu

BUILD=${1:-build}
SECONDS_RUN=${2:-10}
CONNECTIONS=${3:-16}
THREADS=${4:-2}
ADDRESSES=${5:-1}

SERVER="$BUILD/bench/http/bench_http_server"
[ -x "$SERVER" ] || { echo "missing $SERVER (build the target bench_http_server)" >&2; exit 1; }
PRELOAD="$(cd "$(dirname "$SERVER")" && pwd)/bench_connect_from.so"
for n in $ADDRESSES; do
    [ "$n" = 1 ] || [ -f "$PRELOAD" ] || { echo "missing $PRELOAD (build the target bench_connect_from)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (apt-get install nginx-light)" >&2; exit 1; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
SERVER_PID=""
NGINX_STARTED=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "$NGINX_STARTED" ] && "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s stop 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# The file both servers answer: 1 KiB of HTML.
mkdir -p "$WORK/site/Http" "$WORK/nginx/logs"
{
    printf '<!DOCTYPE HTML>\n<html><head><title>bench</title></head><body>\n'
    i=0
    while [ $i -lt 15 ]; do printf '<p>line %02d of the small static benchmark page.</p>\n' $i; i=$((i + 1)); done
    printf '</body></html>\n'
} > "$WORK/site/Http/small.html"
chmod -R a+rX "$WORK"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The framework's server, in a session of its own as the nginx daemon is: the scheduler shares
# the machine between sessions, so neither server shares its part with wrk.
# One address may hold as many connections as wrk opens (the server's limit per address is a
# parameter; a load test from one address raises it as a proxy would need).
setsid "$SERVER" "$WORK/site" 0 "$CONNECTIONS" > "$WORK/server.out" &
SERVER_PID=$!
i=0
while ! grep -q '^port ' "$WORK/server.out" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "server did not start" >&2; exit 1; }
    sleep 0.1
done
PORT=$(sed -n 's/^port //p' "$WORK/server.out")

# nginx on the same file, one worker per core, keep-alive as the framework's server does.
NGINX_PORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / { root $WORK/site/Http; }
    }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
NGINX_STARTED=1

URL="http://127.0.0.1:$PORT/varnolt/small.html"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/small.html"
curl -sf "$URL" > /dev/null || { echo "framework server does not answer $URL" >&2; exit 1; }
curl -sf "$NGINX_URL" > /dev/null || { echo "nginx does not answer $NGINX_URL" >&2; exit 1; }

# One wrk run from $2 addresses: "requests/s p50-ms p99-ms time-outs".
measure() {
    if [ "$2" = 1 ]; then
        wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_RUN}s" --timeout 2s --latency "$1"
    else
        LD_PRELOAD="$PRELOAD" CONNECT_FROM_COUNT="$2" \
            wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_RUN}s" --timeout 2s --latency "$1"
    fi | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /Requests\/sec:/ { rps = $2 }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        /Socket errors:/ { gsub(",", ""); timeouts = $NF }
        END { printf "%s %.3f %.3f %d\n", rps, p50, p99, timeouts + 0 }'
}
wrk -t1 -c1 -d1s "$URL" > /dev/null       # warm-up
wrk -t1 -c1 -d1s "$NGINX_URL" > /dev/null
echo "file:             small.html ($(wc -c < "$WORK/site/Http/small.html") bytes), ${SECONDS_RUN}s, $CONNECTIONS connections, $THREADS threads"
FIRST=1
for n in $ADDRESSES; do
    set -- $(measure "$URL" "$n")
    FRAMEWORK=$1; FW_P50=$2; FW_P99=$3; FW_TIMEOUTS=$4
    set -- $(measure "$NGINX_URL" "$n")
    REFERENCE=$1; NG_P50=$2; NG_P99=$3; NG_TIMEOUTS=$4
    echo "from $n address(es):"
    echo "framework server: $FRAMEWORK requests/s, p50 $FW_P50 ms, p99 $FW_P99 ms, $FW_TIMEOUTS time-outs"
    echo "nginx:            $REFERENCE requests/s, p50 $NG_P50 ms, p99 $NG_P99 ms, $NG_TIMEOUTS time-outs"
    [ -n "$FIRST" ] && echo "values: $FRAMEWORK $FW_P50 $FW_P99 $FW_TIMEOUTS $REFERENCE $NG_P50 $NG_P99 $NG_TIMEOUTS"
    echo "values $n: $FRAMEWORK $FW_P50 $FW_P99 $FW_TIMEOUTS $REFERENCE $NG_P50 $NG_P99 $NG_TIMEOUTS"
    awk -v a="$FRAMEWORK" -v b="$REFERENCE" 'BEGIN { if (b > 0) printf "ratio:            %.3f of nginx\n", a / b }'
    FIRST=""
done
