#!/bin/sh
# Runs a command in a network namespace of its own that has only loopback,
# up and multicast-capable, so the Java discovery tests reach nothing beyond
# it; ZEL_PRIVATE_NETWORK=1 tells them they may send there. Without root (or
# where no namespace can be made) the command runs as it is, and those tests
# skip. The namespace ends with the command.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up multicast on && ZEL_PRIVATE_NETWORK=1 exec "$@"' sh "$@"
fi
exec "$@"
