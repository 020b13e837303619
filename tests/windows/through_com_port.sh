#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a server command (the arguments) with the pty that the end-to-end
# harness offers (IVADI_LINK=tty:/dev/pts/N) mapped as a COM port of the wine
# prefix: dosdevices/comK links to it, K = 100 + N, so that the ports of tests
# that run at once differ and stay clear of the low numbers that wine gives
# the machine's own serial devices. The server is given tty:COMK, or
# tty:\\.\COMK when IVADI_COM_FORM=device. Any other IVADI_LINK is left as it is.
case "${IVADI_LINK-}" in
tty:/dev/pts/*)
    pty=${IVADI_LINK#tty:}
    port=$((100 + ${pty#/dev/pts/}))
    if [ "$port" -gt 255 ]; then
        echo "through_com_port.sh: $pty has no COM port number under 256" >&2
        exit 2
    fi
    ln -sfn "$pty" "$WINEPREFIX/dosdevices/com$port"
    if [ "${IVADI_COM_FORM-}" = device ]; then
        IVADI_LINK="tty:\\\\.\\COM$port"
    else
        IVADI_LINK="tty:COM$port"
    fi
    export IVADI_LINK
    ;;
esac
exec "$@"
