#!/bin/sh
# Runs a unit test (tests/unit/run.sh: the same arguments and environment) in a user namespace
# and a mount namespace of its own, for the test functions that mount file systems: any user
# may mount there (where unprivileged user namespaces are allowed, as on Debian), and what is
# mounted stays in the namespace and goes with it. The test's own user is root there.
# SOTREL_OUTER_MOUNT_NS names the namespace left behind: a test mounts only where its own
# differs (tests/unit/spooldirs.h).
SOTREL_OUTER_MOUNT_NS=$(readlink /proc/self/ns/mnt) || exit 2
export SOTREL_OUTER_MOUNT_NS
exec unshare --user --map-root-user --mount --propagation private \
  sh "$(dirname "$0")/run.sh" "$@"
