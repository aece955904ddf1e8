# Sourced by the load scripts: a scratch directory ($work), removed on exit together with the
# server the script started ($server_pid, empty when none), free loopback ports, and the wait for
# a server started with its output in $work/server.out and $work/server.err.
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Returns once the server says it listens; shows its output and ends the script when it does not
# within 10 s.
wait_listening() {
  for _ in $(seq 1 200); do
    grep -q "\[REST\] Listening on port" "$work/server.out" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$work/server.out" "$work/server.err" >&2
  exit 1
}
