@echo off
rem kalvoio-backup.cmd DATA-DIR BACKUP-DIR
rem
rem The practice's daily backup, for a scheduled task: a consistent backup
rem of every data file of DATA-DIR into BACKUP-DIR (with kalvoio.exe beside
rem this file), then a check of every copy. What both said goes to
rem BACKUP-DIR.log, replaced at each run. Exit status 0 when the backup is
rem made and sound, 1 when either failed (the older backup in BACKUP-DIR
rem then stays as it was), 2 for a wrong call.
setlocal
if "%~2"=="" (
  echo usage: kalvoio-backup DATA-DIR BACKUP-DIR 1>&2
  exit /b 2
)
set "KALVOIO=%~dp0kalvoio.exe"
set "LOG=%~2.log"
echo kalvoio backup of %~1 into %~2, started %DATE% %TIME%> "%LOG%"
"%KALVOIO%" backup "%~1" "%~2" --consistent >> "%LOG%" 2>&1
if errorlevel 1 goto failed
"%KALVOIO%" verify "%~2" --storage lmdb >> "%LOG%" 2>&1
if errorlevel 1 goto failed
echo backup made and verified, %DATE% %TIME%>> "%LOG%"
exit /b 0
:failed
echo BACKUP FAILED, %DATE% %TIME%: see the lines above>> "%LOG%"
exit /b 1
