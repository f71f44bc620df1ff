#!/bin/sh
# A server that fails before its handshake: it closes its standard output,
# says why on its standard error and exits 2 a moment later.
exec >&-
echo "closing up: no configuration" >&2
sleep 0.1
exit 2
