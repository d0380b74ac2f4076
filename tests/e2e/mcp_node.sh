#!/usr/bin/env bash
# The MCP server mode and `register-mcp` driven by Node test clients (official MCP SDK client
# over stdio, raw pipes, ajv). Args: binary, source dir, build dir.
set -euo pipefail
binary=$1 source_dir=$2
node_dir="$source_dir/tests/node"
if ! command -v node >/dev/null || ! command -v sqlite3 >/dev/null; then
  echo "node or sqlite3 missing" >&2
  exit 77
fi
if [ ! -d "$node_dir/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "run npm ci in tests/node first" >&2
  exit 77
fi
cd "$node_dir"
export SORV_BINARY=$binary SORV_SOURCE_DIR=$source_dir
exec node --test --test-concurrency=1 mcp_raw.test.mjs mcp_sdk.test.mjs mcp_register.test.mjs mcp_maps.test.mjs
