// The parts of the help texts that differ by platform: how a port is named, and where a
// registration writes. Windows texts carry no Linux hints.
#pragma once

// kPortOptionHelp: the help lines of --port.
extern const char kPortOptionHelp[];

// kRegistrationPlatformHelp: where registration's registry and message boxes are; may be empty.
extern const char kRegistrationPlatformHelp[];
