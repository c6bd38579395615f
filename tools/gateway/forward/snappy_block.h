// Snappy's block format, the compression Prometheus remote write wants: a varint of the
// uncompressed length, then literals and copies of earlier bytes (offsets below 64 KiB, as
// snappy's own compressor keeps them). Compression only: the receivers decode.
#pragma once

#include <string>
#include <string_view>

namespace forward {

// SnappyCompress: input as one snappy block; a valid block for any input, the empty one too.
std::string SnappyCompress(std::string_view input);

}  // namespace forward
