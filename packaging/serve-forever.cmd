@echo off
rem SPDX-License-Identifier: MIT
rem Keeps ivadi-serve.exe, from this file's folder, serving:
rem - status 0 (no adapter found, or the adapter could not be opened): it
rem   says once what that can mean, then waits for the adapter, starting the
rem   server again every 3 seconds with a short line each time;
rem - status 1 (the client named a folder that cannot be opened) or 255 (the
rem   session ended: the client hung up, or the link went away; the server's
rem   exit(-1), which cmd shows as -1): it starts the server again 2 seconds
rem   later, so that a server that fails at once does not run in a tight loop;
rem - any other status stops it.
rem S, pressed while it waits, or Ctrl-C stops it.
setlocal
set explained=

:serve
"%~dp0ivadi-serve.exe"
set status=%errorlevel%
rem The server's last line may have no line end ("Couldn't get FTDI device
rem name"): what this file says starts on a line of its own.
echo.
if "%status%"=="0" goto no_adapter
if "%status%"=="1" goto again
if "%status%"=="-1" goto again
if "%status%"=="255" goto again
echo serve-forever: ivadi-serve ended with status %status%; not starting it again.
rem Started by a double-click (cmd /c with this file), its window would
rem close at once, with the lines that say why: it waits for a key first.
echo %cmdcmdline% | find /i "%~0" >nul && pause
exit /b %status%

:no_adapter
rem Over tcp (IVADI_LINK=tcp:HOST:PORT) status 0 means that nothing could be
rem reached there; with the adapter, one of three causes, which the server's
rem line before "Couldn't get FTDI device name" tells apart. Said once; each
rem start after it gets a short line.
set "link_kind="
if defined IVADI_LINK set "link_kind=%IVADI_LINK:~0,4%"
if /i "%link_kind%"=="tcp:" goto no_tcp_peer
if defined explained goto waiting
set explained=yes
echo serve-forever: ivadi-serve found no adapter that it could use. The server's lines above say which of these it is:
echo   - the adapter is not plugged in: plug it in;
echo   - its driver is missing ("Could not load the adapter driver library ftd2xx.dll (error 126)"): install it, and check it as README-Windows.txt, section 3, says;
echo   - another program holds it ("Error: Couldn't connect to VUV Ivadi"): end that program.
goto waiting

:waiting
echo serve-forever: waiting for the adapter; trying again in 3 seconds. Press S to stop, or Ctrl-C.
set seconds=3
goto wait

:no_tcp_peer
if defined explained goto waiting_for_peer
set explained=yes
echo serve-forever: ivadi-serve reached nothing at the tcp port that IVADI_LINK names ("cannot connect" above): start the emulator, or the program that listens there, first, and check the host and port.

:waiting_for_peer
echo serve-forever: waiting for the tcp port; trying again in 3 seconds. Press S to stop, or Ctrl-C.
set seconds=3
goto wait

:again
echo serve-forever: ivadi-serve ended with status %status%; starting it again in 2 seconds. Press S to stop, or Ctrl-C.
set seconds=2

:wait
rem Where the input is a console (timeout /t 0 tells: it refuses any other),
rem choice waits that long for S; elsewhere, or without those two programs,
rem ping waits, a second between its echoes.
timeout /t 0 >nul 2>nul || goto wait_without_keys
choice /c sc /t %seconds% /d c /n >nul
if errorlevel 255 goto wait_without_keys
if errorlevel 2 goto serve
if errorlevel 1 goto stopped
rem 0: Ctrl-C, answered with N.
goto serve

:wait_without_keys
set /a echoes=seconds+1
ping -n %echoes% 127.0.0.1 >nul
goto serve

:stopped
echo serve-forever: stopped.
exit /b %status%
