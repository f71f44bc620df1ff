#!/bin/sh
# Stands in for a tool such as `docker exec -i box`: says where it runs, on
# its standard error, and runs the rest of its command line unchanged.
echo "wrapper in $(pwd) with ${OSTRIM_WRAPPED:-no setting}" >&2
exec "$@"
