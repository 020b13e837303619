@echo off
rem SPDX-License-Identifier: MIT
rem Starts ivadi-serve.exe again each time it ends with status 1 (the client
rem named a folder that cannot be opened) or 255 (the session ended: the
rem client hung up, or the link went away; the server's exit(-1), which cmd
rem shows as -1), two seconds later, so that a
rem server that fails at once does not run in a tight loop. Status 0 (no
rem adapter found, or the adapter could not be opened) and any other status
rem stop the loop. Ctrl-C ends it.
setlocal

:serve
"%~dp0ivadi-serve.exe"
set status=%errorlevel%
if "%status%"=="1" goto again
if "%status%"=="-1" goto again
if "%status%"=="255" goto again
echo serve-forever: ivadi-serve ended with status %status%; not starting it again.
rem Started by a double-click (cmd /c with this file), its window would
rem close at once, with the lines that say why: it waits for a key first.
echo %cmdcmdline% | find /i "%~0" >nul && pause
exit /b %status%

:again
echo serve-forever: ivadi-serve ended with status %status%; starting it again in 2 seconds (Ctrl-C stops).
rem ping waits a second between its three echoes; unlike timeout, it also
rem works when the input is not a console.
ping -n 3 127.0.0.1 >nul
goto serve
