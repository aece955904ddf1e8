// Which of a model's constants its nodes may read whole: by name as an input, through a tensor
// reference in an attribute, or as a feature's source. Graph construction asks it, once per
// load, which sparse entries to make dense; built from the parsed message and the operator
// registry (which attributes an operator reads through their stored cells).
#pragma once

#include <string>
#include <unordered_set>

#include "proto/zyvo.pb.h"

namespace zyvo::rt::impl {

class ConstantReads {
 public:
  explicit ConstantReads(const zyvo::ZYVOModel& model);

  // Whether some node may read the constant `name` in its dense form. A declared model input of
  // that name hides it from every node that sees the model's inputs (the top-level nodes and the
  // children of top-level composites, which run in the model's own scope), so there only a node
  // nested deeper, in a scope of its own, may read it. A table an operator reads through its
  // stored cells (OperatorEntry::stored_tables) is no such read.
  bool may_read(const std::string& name) const;
  // Whether an answer may hold the constant `name` as it stands: not when a declared input of
  // that name comes first; one that only stored-cell readers name, only under a declared
  // output's name.
  bool may_answer(const std::string& name) const {
    if (inputs_.count(name) != 0) return false;
    return stored_.count(name) == 0 || outputs_.count(name) != 0;
  }

 private:
  void collect(const google::protobuf::RepeatedPtrField<zyvo::Node>& nodes, int depth);

  std::unordered_set<std::string> inputs_;
  std::unordered_set<std::string> model_scope_;  // read where the model's inputs are visible
  std::unordered_set<std::string> own_scope_;    // read inside composites nested deeper
  std::unordered_set<std::string> stored_;       // read through stored cells, at any depth
  std::unordered_set<std::string> outputs_;      // declared outputs
};

}  // namespace zyvo::rt::impl
