// The record behind a node built by an anomaly factory, for the detector tests.
#pragma once

#include <memory>

#include "runtime/models/anomaly/anomaly_node.h"

inline const zyvo::rt::impl::AnomalyDetectionNode::Impl& record_of(
    const std::unique_ptr<zyvo::rt::impl::GraphNode>& node) {
  return dynamic_cast<const zyvo::rt::impl::AnomalyDetectionNode&>(*node).impl();
}
