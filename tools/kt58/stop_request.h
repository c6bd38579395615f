// Stop requests for the long-running subcommands: Ctrl-C (and SIGTERM on POSIX) asks the
// command to finish cleanly instead of ending the process at once.
#pragma once

// InstallStopRequestHandler: from now on Ctrl-C only sets the request; blocking waits of the
// command end early (POSIX) or within their time-out (Windows).
void InstallStopRequestHandler();

// StopRequested: true once a stop was asked for.
bool StopRequested();
