#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: ivadi-serve against a simulated adapter (a local UNIX socket),
# with ivadi-client playing the client device at its far end. Three sessions:
# a probe, a listing of a sample directory, and a fetch of a file whose
# SHA-256 is checked against the original. Exits non-zero if any step fails.
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: scripts/demo.sh BUILD_DIR}
serve=$build/src/ivadi-serve
client=$build/tools/ivadi-client
for program in "$serve" "$client"; do
    [[ -x $program ]] || { echo "demo: $program is missing; build first (make build)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ivadi-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
socket=$work/adapter.sock

# A small sample tree for the server to offer.
sample=$work/sample
mkdir -p "$sample/docs" "$sample/empty"
printf 'Hello from the host.\n' >"$sample/hello.txt"
printf 'Notes kept on the host.\n' >"$sample/docs/notes.txt"
# 200 KiB of arbitrary bytes: more than one transfer chunk, more than one request.
head -c 204800 /dev/urandom >"$sample/docs/data.bin"

failures=0
fail() { echo "demo: FAILED: $*" >&2; failures=$((failures + 1)); }

# One session: ivadi-client listens and runs one subcommand; ivadi-serve,
# started once the socket exists, connects to it as it would to an adapter.
session() {
    local title=$1
    shift
    echo
    echo "=== $title"
    echo "\$ ivadi-client --link unix:\$SOCKET $*"
    rm -f "$socket"
    timeout 60 "$client" --link "unix:$socket" --timeout 10 "$@" \
        >"$work/client.out" 2>"$work/client.err" &
    local client_pid=$!
    for _ in $(seq 1 200); do
        [[ -S $socket ]] && break
        sleep 0.05
    done
    echo "\$ IVADI_LINK=unix:\$SOCKET ivadi-serve"
    local server_status=0 client_status=0
    IVADI_LINK=unix:$socket timeout 60 "$serve" >"$work/server.log" 2>"$work/server.err" ||
        server_status=$?
    wait "$client_pid" || client_status=$?

    echo "--- client (exit status $client_status):"
    if [[ $* == get* ]]; then
        echo "    (file data written to the -o file)"
    else
        sed 's/^/    /' "$work/client.out"
    fi
    sed 's/^/    /' "$work/client.err"
    # The log's read lines end in a bare carriage return, so that on a
    # terminal each overwrites the last: shown here one per line.
    echo "--- server log (exit status $server_status):"
    tr '\r' '\n' <"$work/server.log" | sed 's/^/    | /'
    [[ -s $work/server.err ]] && sed 's/^/    stderr: /' "$work/server.err"

    [[ $client_status -eq 0 ]] || fail "$title: ivadi-client exited with $client_status"
    # Expected: the client hangs up after its one subcommand, the server's
    # next read fails ("Error: Read Error. Closing") and it exits with -1,
    # which the shell shows as 255, after its farewell line.
    if [[ $server_status -eq 255 ]] && grep -q 'Error: Read Error. Closing' "$work/server.log"; then
        echo "    (status 255 is the expected end: the client hung up after its command,"
        echo "     so the server's next read failed and it closed the link)"
    else
        fail "$title: ivadi-serve exited with $server_status, not the expected 255"
    fi
}

echo "Sample tree on the host:   $sample"
echo "Simulated adapter, SOCKET: $socket"
session "probe: is the server ready?" probe
session "listing of the sample directory" ls "$sample"
grep -qxF "FILE $(stat -c %s "$sample/hello.txt") $sample/hello.txt" "$work/client.out" ||
    fail "the listing does not show hello.txt with its size"
grep -qx "DIR [0-9]* $sample/docs" "$work/client.out" || fail "the listing does not show docs"

echo
echo "(ivadi-client first lists the file's directory to learn its size)"
session "fetch of a file, in 64 KiB read requests" get "$sample/docs/data.bin" -o "$work/fetched.bin"
original=$(sha256sum <"$sample/docs/data.bin" | cut -d' ' -f1)
fetched=$(sha256sum <"$work/fetched.bin" 2>/dev/null | cut -d' ' -f1 || true)
echo "--- SHA-256 original: $original"
echo "--- SHA-256 fetched:  $fetched"
if [[ $original == "$fetched" ]]; then
    echo "    the fetched file is identical to the original"
else
    fail "the fetched file differs from the original"
fi

echo
if [[ $failures -ne 0 ]]; then
    echo "demo: $failures step(s) failed" >&2
    exit 1
fi
echo "demo: probe, listing and verified fetch all passed"
echo "To run the two programs by hand: $serve and $client"
echo "(README: \"Trying it by hand: ivadi-client\")."
