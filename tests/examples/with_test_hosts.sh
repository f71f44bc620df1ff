#!/bin/sh
# Runs an example against test hosts made for it by the remote tests'
# fixture, as EXAMPLE SSH_CONFIG HOST...:
#   with_test_hosts.sh FIXTURE N EXAMPLE
# Exits with 77 (and the fixture's "skip: " line) where hosts cannot be made.
fixture=$1 count=$2 example=$3
dir=$(mktemp -u /tmp/ostrim-example-hosts-XXXXXX) || exit 1
exec "$fixture" run "$count" "$dir" -- sh -c \
    'exec "$1" "$OSTRIM_TESTHOSTS/ssh_config" $(cut -d" " -f1 "$OSTRIM_TESTHOSTS/hosts")' \
    sh "$example"
