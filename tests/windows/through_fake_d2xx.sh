#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a server command (the arguments) through the driver-library loader and
# its test fake: a far end that the end-to-end harness offers in IVADI_LINK
# (tcp:HOST:PORT, marked by IVADI_TEST_FAR_END) becomes the fake's, and the
# server's own link becomes the driver library. Any other IVADI_LINK value is
# left to the server, so that the tests of link settings see the server's own
# answer to it.
unset IVADI_FAKE_D2XX_LINK
if [ -n "${IVADI_TEST_FAR_END-}" ]; then
    case "${IVADI_LINK-}" in
    tcp:?*:?*)
        IVADI_FAKE_D2XX_LINK=$IVADI_LINK
        IVADI_LINK=d2xx
        export IVADI_FAKE_D2XX_LINK IVADI_LINK
        ;;
    esac
fi
exec "$@"
