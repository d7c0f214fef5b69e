@ECHO OFF
REM UPDATE.BAT TAG: programs NEW.ROM into this board's flash.
REM The first run saves the flash as it is to TAG.ROM before anything else;
REM a run after a failure keeps that file and programs NEW.ROM again.
REM KOVDOS's text and then the outcome's word are added to TAG.LOG.
REM KOVDOS.EXE (the release build), TAGCHECK.EXE, NEW.ROM and CODES.TXT
REM are in the current folder of a writable disk.
IF "%1"=="" GOTO USAGE
IF NOT EXIST TAGCHECK.EXE GOTO NOCHECK
REM TAGCHECK ends with 3 for a tag that cannot name files of this board's own
REM (NEW, more than 8 characters, not letters or digits, a device), 2 when
REM TAG.ROM is there but not as large as NEW.ROM, 1 when it is, 0 when there
REM is no TAG.ROM.
TAGCHECK %1
IF ERRORLEVEL 3 GOTO USAGE
IF ERRORLEVEL 2 GOTO BADSAVE
SET SAVED=
IF ERRORLEVEL 1 GOTO AGAIN
SET SAVED=1
KOVDOS /q /uCODES.TXT /o%1.ROM /iNEW.ROM >> %1.LOG
GOTO RESULT
:AGAIN
ECHO %1.ROM is kept from an earlier run; NEW.ROM is programmed again.
KOVDOS /q /uCODES.TXT /iNEW.ROM >> %1.LOG
:RESULT
REM IF ERRORLEVEL n holds for every exit code of n or more: highest first.
IF ERRORLEVEL 229 GOTO UNKNOWN
IF ERRORLEVEL 226 GOTO BADFILE
IF ERRORLEVEL 225 GOTO OTHERBOARD
IF ERRORLEVEL 224 GOTO NOSERVICE
IF ERRORLEVEL 81 GOTO UNKNOWN
IF ERRORLEVEL 80 GOTO NOTDOS
IF ERRORLEVEL 70 GOTO UNKNOWN
IF ERRORLEVEL 67 GOTO PARTLY
IF ERRORLEVEL 66 GOTO NOUPDATE
IF ERRORLEVEL 65 GOTO DONE
IF ERRORLEVEL 64 GOTO NOSERVICE
IF ERRORLEVEL 52 GOTO UNKNOWN
IF ERRORLEVEL 48 GOTO FILES
IF ERRORLEVEL 16 GOTO MEMORY
IF ERRORLEVEL 2 GOTO UNKNOWN
IF ERRORLEVEL 1 GOTO REFUSED
:DONE
ECHO UPDATE %1: DONE >> %1.LOG
ECHO Done: the flash holds NEW.ROM. Switch off if %1.LOG asks for the power
ECHO button, else restart. Keep %1.ROM: it is the BIOS the board had;
ECHO KOVDOS /pR /i%1.ROM puts it back.
GOTO END
:PARTLY
ECHO UPDATE %1: PARTLY >> %1.LOG
ECHO STOP: the flash is only partly programmed. Do not switch off or restart.
ECHO Run UPDATE %1 again now; %1.LOG names the block that failed. If the
ECHO same block fails again, KOVDOS /pR /i%1.ROM puts the saved BIOS back.
GOTO END
:NOUPDATE
ECHO UPDATE %1: NOUPDATE >> %1.LOG
ECHO Not updated, the flash is unchanged: %1.LOG says why (too old, a read).
ECHO If it says the boot or main BIOS in the flash is damaged, do not switch
ECHO off: run the update that was cut short, with its own file.
GOTO UNCHANGED
:BADFILE
ECHO UPDATE %1: BADFILE >> %1.LOG
ECHO Not updated, the flash is unchanged: NEW.ROM is damaged or no BIOS image.
GOTO UNCHANGED
:OTHERBOARD
ECHO UPDATE %1: OTHERBOARD >> %1.LOG
ECHO Not updated, the flash is unchanged: NEW.ROM is for another board.
GOTO UNCHANGED
:NOSERVICE
ECHO UPDATE %1: NOSERVICE >> %1.LOG
ECHO Not updated, the flash is unchanged: no flash service, or write-protected.
GOTO UNCHANGED
:NOTDOS
ECHO UPDATE %1: NOTDOS >> %1.LOG
ECHO Not updated, the flash is unchanged: boot plain DOS (no EMM386, Windows).
GOTO UNCHANGED
:FILES
ECHO UPDATE %1: FILES >> %1.LOG
ECHO Not updated, the flash is unchanged: a file could not be read or written.
GOTO UNCHANGED
:MEMORY
ECHO UPDATE %1: MEMORY >> %1.LOG
ECHO Memory or firmware tables failed; see %1.LOG.
REM Only a save made by this run can be incomplete; one kept from an earlier
REM run is the board's BIOS as it was and must stay.
IF NOT "%SAVED%"=="1" GOTO END
ECHO If this run did not log "Write to file ...ok", delete %1.ROM before you
ECHO run UPDATE %1 again.
GOTO END
:REFUSED
ECHO UPDATE %1: REFUSED >> %1.LOG
ECHO The command line was refused: CODES.TXT is missing, cannot be read or
ECHO has a fault (the line named in %1.LOG).
GOTO END
:BADSAVE
ECHO UPDATE %1: BADSAVE >> %1.LOG
ECHO Nothing done: %1.ROM is not as large as NEW.ROM, so it is no whole save
ECHO of this board's flash, or NEW.ROM is no image for this board. A save cut
ECHO short leaves the flash as it was: if NEW.ROM is right, delete %1.ROM and
ECHO run UPDATE %1 again.
GOTO END
:NOCHECK
ECHO TAGCHECK.EXE is missing: copy it here from the kit, beside KOVDOS.EXE.
GOTO END
:UNKNOWN
ECHO UPDATE %1: UNKNOWN >> %1.LOG
ECHO Exit code not in this file's list; see %1.LOG.
GOTO END
:UNCHANGED
REM A save from a run that programmed nothing may be incomplete: drop it.
IF "%SAVED%"=="1" IF EXIST %1.ROM DEL %1.ROM
GOTO END
:USAGE
ECHO usage: UPDATE TAG  (1 to 8 letters or digits naming this board, not NEW)
:END
SET SAVED=
