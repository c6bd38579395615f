// The site file's [[forward]] tables, each a target of ForwardTarget, checked before anything
// starts: a bad value is named by its file, line and key, and a secret only by its file.
#pragma once

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "tools/gateway/site/forward_target.h"

namespace forward {

// ReadForwardTables: the value of the root's "forward" key into *targets; false with
// "FILE:LINE: forward.KEY: why" in *error (name: the file's name).
bool ReadForwardTables(const toml::node& node, const std::string& name,
                       std::vector<ForwardTarget>* targets, std::string* error);

// CompleteForwardTargets: each target's default name (its url) and gateway label (the
// gateway's id), and the names unique; false with *error naming the second.
bool CompleteForwardTargets(const std::string& gatewayId, const std::string& name,
                            std::vector<ForwardTarget>* targets, std::string* error);

// ForwardPlanText: what --check prints of the targets, secrets only by their files.
std::string ForwardPlanText(const std::vector<ForwardTarget>& targets);

}  // namespace forward
