// Request grouping.
#pragma once

#include <cstdint>

#include "contract/poll_block.h"
#include "contract/tag_address.h"

// CanJoinRequest: slot 17; 1 when the block's request also serves the tag.
int32_t CanJoinRequest(const PollBlock* block, const TagAddress* address);
