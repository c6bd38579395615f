// A YAML document as a small tree (libyaml's loader underneath): the scalars, sequences and
// maps of a configuration file, each with its line, for a reader that names what it refuses by
// its line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace gateway {

// YamlNode: one node; a map keeps its pairs in the file's order.
struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  std::string scalar;
  int line = 0;  // from 1; 0 for a node that is not in the file
  std::vector<std::pair<YamlNode, YamlNode>> pairs;

  // Find: the value of a map's key; null when there is none.
  const YamlNode* Find(const std::string& key) const;
};

// ParseYaml: the document's root (a null node for an empty one); false with "LINE: why" in *error.
bool ParseYaml(const std::string& text, YamlNode* root, std::string* error);

}  // namespace gateway
