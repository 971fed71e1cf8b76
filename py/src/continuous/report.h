#pragma once

#include <cstdint>
#include <vector>

#include "cpu/src/result.h"

namespace tarnix::py {

/// Significance of one report row: one value per metric column.
struct SignificanceEntry {
  std::vector<float> pvalues;
  std::vector<float> means;
  std::vector<float> stds;
  std::uint64_t row = 0;
};

/// One discovered decision path as carried by a report.
struct DecisionPathResultParams {
  std::vector<std::uint32_t> features;
  std::vector<float> thresholds;
  std::vector<std::int8_t> signs;
  std::uint32_t feature_index = 0;
  float gain = 0.0f;
  std::uint32_t support = 0;
  std::uint32_t round_id = 0;
};

/// The result of a continuous run, as the run driver produces it.
struct ContinuousReport {
  std::vector<std::uint32_t> metric_ids;
  cpu::OwnedResultTable table;
  std::vector<SignificanceEntry> significance;
  std::uint64_t rows = 0;
  std::uint32_t cols = 0;
  std::uint32_t max_arity = 0;
  std::uint32_t backend_kind = 0;
  bool graph_replayed = false;
};

}  // namespace tarnix::py
