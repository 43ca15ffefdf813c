#!/bin/sh
# Runs a unit test in a private mount namespace with a tmpfs over /var/spool, so that tests of
# the fixed receive and spool directories never touch the host's. Needs root.
exec unshare --mount --propagation private sh -c '
mount -t tmpfs tmpfs /var/spool && mkdir -p /var/spool/lp/obex /var/spool/lp/www && exec "$@"
' sh "$@"
