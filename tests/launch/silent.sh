#!/bin/sh
# A server that never hand shakes and keeps its output open until killed.
echo "thinking" >&2
exec sleep 60
