#!/bin/sh
# Runs a server command (the rest of the arguments) through the driver-library
# loader and its test fake: the far end that the end-to-end harness offers in
# IVADI_LINK (tcp:HOST:PORT) becomes the fake's, and the server's own link
# becomes the driver library.
IVADI_FAKE_D2XX_LINK=$IVADI_LINK
IVADI_LINK=d2xx
export IVADI_FAKE_D2XX_LINK IVADI_LINK
exec "$@"
