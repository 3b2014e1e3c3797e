@echo off
rem Runs every test program of this kit and the packer on the example, each
rem with its output in logs\, and ends with one line:
rem   windows-kit: N passed, N failed
rem Exit code 0 when nothing failed, 1 otherwise. Runs from any folder.
setlocal
cd /d "%~dp0"
if not exist logs mkdir logs
if not exist out mkdir out
set passed=0
set failed=0

call :run launcher_unit_tests tests\launcher_unit_tests.exe
call :run launcher_stress_tests tests\launcher_stress_tests.exe
call :run run_mechanism_tests tests\run_mechanism_tests.exe
call :run generated_command_lines tests\generated_cases.exe command-lines --seed 1 --count 50000 --runtime-samples 25
call :run generated_path_specs tests\generated_cases.exe path-specs --seed 1 --count 10000 --subprocesses 25
call :run packer_version mervax-pack.exe --version
call :run packer_block_of_example mervax-pack.exe block example -o out\example.bin --library example_app.dll
call :listed example_app.dll
call :listed data\greeting.txt
call :run packer_build_of_example mervax-pack.exe build example -o out\example.exe --library example_app.dll
call :run example_launcher out\example.exe
call :shows example_launcher "Greetings from data\greeting.txt"
rem A launcher of the Windows subsystem has no console of its own: what the
rem application prints reaches a redirected output only through the standard
rem handles that the launcher gives its child. asInvoker, so that the case
rem runs without an elevation, which would lose the redirection.
rem Quoted: cmd splits an argument at '=', and :run passes on seven at most.
call :run packer_build_of_gui_example mervax-pack.exe build example -o out\example_gui.exe "--subsystem=windows" "--execution-level=asInvoker"
call :run gui_launcher_output_to_file out\example_gui.exe
call :shows gui_launcher_output_to_file "Greetings from data\greeting.txt"

echo windows-kit: %passed% passed, %failed% failed
if not "%failed%"=="0" exit /b 1
exit /b 0

rem :run NAME PROGRAM ARGUMENTS... - one test, passed when it exits with 0.
:run
set name=%1
if not exist "%2" (
    echo FAILED %name%: %2 is not in the kit
    set /a failed+=1
    exit /b 0
)
%2 %3 %4 %5 %6 %7 %8 %9 > "logs\%name%.log" 2>&1
if "%errorlevel%"=="0" (
    echo passed %name%
    set /a passed+=1
) else (
    echo FAILED %name% ^(exit code %errorlevel%, see logs\%name%.log^)
    set /a failed+=1
)
exit /b 0

rem :shows NAME TEXT - the log of test NAME holds TEXT. With find, not
rem findstr: Wine's findstr ends with 0 whatever it is given.
:shows
find %2 "logs\%1.log" > nul
if "%errorlevel%"=="0" (
    echo passed %1 shows %2
    set /a passed+=1
) else (
    echo FAILED %1 does not show %2 ^(see logs\%1.log^)
    set /a failed+=1
)
exit /b 0

rem :listed NAME - the packer's listing of the example's block names NAME.
:listed
mervax-pack.exe list out\example.bin > "logs\list.log" 2>&1
find "%~1" "logs\list.log" > nul
if "%errorlevel%"=="0" (
    echo passed listing names %~1
    set /a passed+=1
) else (
    echo FAILED listing names %~1 ^(see logs\list.log^)
    set /a failed+=1
)
exit /b 0
