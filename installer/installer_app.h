// The installer program's start-up and run: log, command line, single
// instance, recovery of an interrupted run, the hidden installer window with
// its 100 ms timer driving the state machine, and the commit or undo of the
// run's changes at the end.
#pragma once

int RunInstallerProgram(int argc, char** argv);
