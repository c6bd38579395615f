// A poll that the first Ctrl-C of a watch may end early: the driver makes up to three attempts
// inside one ReadDevice call, so the poll runs on a worker thread while the tool watches the
// driver's log; once a stop was asked for, the end of the attempt under way (the driver's
// "Retry communication." line) ends the wait, and the tool reports what the log said so far
// and ends the process without waiting for the remaining attempts.
#pragma once

#include <functional>

class LineSession;

// RunStoppablePoll: runs a copy of poll (which must own what it touches); true when it finished.
// False when a stop was requested and an attempt failed after it: the worker thread is then still
// inside the driver, so the caller must end the process (std::_Exit) instead of returning through
// the objects the poll uses.
bool RunStoppablePoll(const std::function<void()>& poll, LineSession* session);
