#!/bin/sh
# Writes 600 bytes to standard error and exits 1 before any MCP exchange.
i=0
while [ $i -lt 60 ]; do
  printf 'e%08d.' "$i" >&2
  i=$((i + 1))
done
exit 1
