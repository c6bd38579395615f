// Loading a YAML document with libyaml and copying its nodes into a YamlNode tree.
#include "tools/gateway/site/yaml_tree.h"

#include <yaml.h>

#include <cstring>

namespace gateway {
namespace {

// Has libyaml load a document, then copies it into a YamlNode tree that owns its text, so the
// libyaml structures can be deleted before ParseYaml returns. Copy calls itself for the keys and
// values of maps; an aliased node is copied again at each use, and the depth limit stops one that
// contains itself. Errors begin with a line number, for the caller to put the file's name before.
constexpr int kMaxDepth = 16;  // deeper than any configuration; also ends an alias's loop

// kNullScalars: the plain scalars that YAML reads as null.
const char* const kNullScalars[] = {"", "~", "null", "Null", "NULL"};

bool IsNull(const yaml_node_t& node) {
  // Only unquoted scalars can be null: ~ is null, while a quoted "~" or "" stays a string.
  if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const char* text = reinterpret_cast<const char*>(node.data.scalar.value);
  for (const char* null : kNullScalars)
    if (std::strcmp(text, null) == 0) return true;
  return false;
}

// Copy: a document's node and what it holds into *out; false past kMaxDepth.
bool Copy(yaml_document_t* document, yaml_node_t* node, int depth, YamlNode* out) {
  if (node == nullptr) return true;
  // The root has depth 0, so a node at depth 16 is still copied and one at 17 fails the whole
  // copy.
  if (depth > kMaxDepth) return false;
  // libyaml counts lines from 0, messages from 1.
  out->line = static_cast<int>(node->start_mark.line) + 1;
  switch (node->type) {
    case YAML_SCALAR_NODE:
      out->kind = IsNull(*node) ? YamlNode::Kind::kNull : YamlNode::Kind::kScalar;
      out->scalar.assign(reinterpret_cast<const char*>(node->data.scalar.value),
                         node->data.scalar.length);
      return true;
    case YAML_SEQUENCE_NODE:
      // Only the kind is recorded, enough for a reader to refuse a list where it wants something
      // else; the items are not copied.
      out->kind = YamlNode::Kind::kSequence;
      return true;
    case YAML_MAPPING_NODE:
      out->kind = YamlNode::Kind::kMap;
      for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
           pair < node->data.mapping.pairs.top; ++pair) {
        // The pair is added first and filled in place. The nested calls add to the pairs of the
        // child nodes, not to this vector, so the pointers to back() stay valid.
        out->pairs.emplace_back();
        if (!Copy(document, yaml_document_get_node(document, pair->key), depth + 1,
                  &out->pairs.back().first) ||
            !Copy(document, yaml_document_get_node(document, pair->value), depth + 1,
                  &out->pairs.back().second))
          return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

const YamlNode* YamlNode::Find(const std::string& key) const {
  // A null key never matches, and of duplicate keys the first one is found.
  for (const auto& [name, value] : pairs)
    if (name.kind == Kind::kScalar && name.scalar == key) return &value;
  return nullptr;
}

bool ParseYaml(const std::string& text, YamlNode* root, std::string* error) {
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // After a failed load libyaml has already released the document, so only the parser is left to
  // delete, and only after its problem text and mark have been used.
  if (!yaml_parser_load(&parser, &document)) {
    *error = std::to_string(parser.problem_mark.line + 1) +
             ": not YAML: " + (parser.problem != nullptr ? parser.problem : "unreadable");
    yaml_parser_delete(&parser);
    return false;
  }
  const bool copied = Copy(&document, yaml_document_get_root_node(&document), 0, root);
  yaml_document_delete(&document);
  yaml_parser_delete(&parser);
  if (!copied) *error = "1: nested more than " + std::to_string(kMaxDepth) + " deep";
  return copied;
}

}  // namespace gateway
