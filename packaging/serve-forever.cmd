@echo off
rem SPDX-License-Identifier: MIT
rem Keeps ivadi-serve.exe, from this file's folder, serving:
rem - status 0 (no adapter found, or the adapter could not be opened): it
rem   waits for the adapter, starting the server again every 3 seconds;
rem - status 1 (the client named a folder that cannot be opened) or 255 (the
rem   session ended: the client hung up, or the link went away; the server's
rem   exit(-1), which cmd shows as -1): it starts the server again 2 seconds
rem   later, so that a server that fails at once does not run in a tight loop;
rem - any other status stops it.
rem S, pressed while it waits, or Ctrl-C stops it.
setlocal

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
echo serve-forever: waiting for the adapter (plug it in, or end the program that holds it); trying again in 3 seconds. Press S to stop, or Ctrl-C.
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
