// The gateway's default id, kept in its state directory: made once, at the first start, from
// the host's name and a random part, and tied to the machine (a hash of /etc/machine-id). So it
// stays when the site file moves or the host is renamed, and a machine cloned from another's
// image makes its own as soon as its machine id is its own.
#pragma once

#include <string>

namespace gateway {

// StateDirectory: where the gateway keeps its state: $STATE_DIRECTORY (systemd's
// StateDirectory=, its first entry), else $XDG_STATE_HOME/kt58, else ~/.local/state/kt58; ""
// when none of them is set.
std::string StateDirectory();

// MachineTag: 16 hex digits of a hash of /etc/machine-id, never the machine id itself; "" when
// the machine has none.
std::string MachineTag();

// KeptGatewayId: the id kept in DIRECTORY/gateway-id for this machine's tag, or a new one
// ("<host>-<8 random hex digits>") written there when the file is missing or was made on
// another machine. false with the reason in *error when the directory cannot be made or
// written, or the file holds no id (it is never overwritten then).
bool KeptGatewayId(const std::string& directory, const std::string& machineTag,
                   const std::string& host, std::string* id, std::string* error);

}  // namespace gateway
