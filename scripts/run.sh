#!/usr/bin/env bash
# Installs what is missing, builds the release tree and starts the server on examples/models/
# with configs/server.json. Extra arguments go to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh release
export ZYVO_MODEL_DIR="${ZYVO_MODEL_DIR:-$root/build/release/examples/models}"
exec "$root/build/release/server/zyvo_server" "${@:-configs/server.json}"
