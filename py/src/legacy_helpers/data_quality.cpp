/*
 * Implements the data-quality checks over feature-major columns. It counts and replaces NaN and
 * infinity, finds missing rows and features whose length differs from the first one, and
 * classifies each feature by the entropy of its bucketed values. full_report runs every check and
 * formats one text report. Ragged input is reported but not rejected: the analyses still run,
 * using the first feature's length as the row count. Only EntropyAnalyzer carries settings; its
 * analyze spreads features over the global task pool, with analyze_feature doing the per-feature
 * work.
 */
#include "py/src/legacy_helpers/data_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cpu/src/task_pool.h"

namespace tarnix::py::legacy {
namespace {

void append_decimal(std::string& text, std::uint64_t value) { text += std::to_string(value); }

void append_index_list(std::string& text, std::span<const std::uint64_t> indices) {
  text += '[';
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i > 0) text += ", ";
    append_decimal(text, indices[i]);
  }
  text += ']';
}

// The sum is kept in float. With no finite value the result is 0, which is what clean_with_mean
// then writes.
float finite_mean(std::span<const float> values) noexcept {
  float sum = 0.0f;
  std::uint64_t count = 0;
  for (const float v : values) {
    if (std::isfinite(v)) {
      sum += v;
      ++count;
    }
  }
  return count == 0 ? 0.0f : sum / static_cast<float>(count);
}

}  // namespace

std::uint64_t sample_count(const FeatureColumns& features) noexcept {
  // The first feature's length serves as n_samples in every report here.
  return features.empty() ? 0 : features.front().size();
}

const char* feature_type_text(FeatureType type) noexcept {
  switch (type) {
    case FeatureType::Constant: return "constant";
    case FeatureType::LowVariance: return "low_variance";
    case FeatureType::Normal: return "normal";
    case FeatureType::HighCardinality: return "high_cardinality";
    case FeatureType::UniqueId: return "unique_id";
    case FeatureType::Datetime: return "datetime";
    case FeatureType::Categorical: return "categorical";
  }
  // This is reached only for a value outside the listed enumerators.
  return "normal";
}

NanInfReport NanInfHandler::analyze(const FeatureColumns& features) {
  NanInfReport report;
  // total is n_features times the first feature's length, not the count of stored values, so
  // ragged input can make it differ from the values scanned.
  report.total = static_cast<std::uint64_t>(features.size()) * sample_count(features);
  for (const auto& feature : features) {
    for (const float v : feature) {
      if (std::isnan(v)) {
        ++report.nan_count;
      } else if (std::isinf(v)) {
        ++(v > 0 ? report.pos_inf_count : report.neg_inf_count);
      }
    }
  }
  return report;
}

void NanInfHandler::clean(FeatureColumns& features, float nan_replace, float inf_replace) noexcept {
  for (auto& feature : features) {
    for (float& v : feature) {
      if (std::isnan(v)) {
        v = nan_replace;
      } else if (std::isinf(v)) {
        v = inf_replace;
      }
    }
  }
}

void NanInfHandler::clean_with_mean(FeatureColumns& features) noexcept {
  for (auto& feature : features) {
    // The mean is taken before any replacement, so it reflects only the original finite values.
    const float mean = finite_mean(feature);
    for (float& v : feature) {
      if (!std::isfinite(v)) v = mean;
    }
  }
}

MissingValueReport DataOrienter::analyze_missing(const FeatureColumns& features) {
  MissingValueReport report;
  const std::uint64_t n_samples = sample_count(features);
  std::vector<bool> row_has_nan(n_samples, false);
  for (std::size_t f = 0; f < features.size(); ++f) {
    const auto& feature = features[f];
    std::uint64_t missing = 0;
    for (std::size_t r = 0; r < feature.size(); ++r) {
      if (!std::isnan(feature[r])) continue;
      ++missing;
      // A NaN at or past n_samples, in a feature longer than the first, counts toward
      // total_missing but marks no row.
      if (r < n_samples) row_has_nan[r] = true;
    }
    if (missing > 0) report.features_with_missing.push_back(f);
    report.total_missing += missing;
  }
  for (std::uint64_t r = 0; r < n_samples; ++r) {
    if (row_has_nan[r]) report.rows_with_missing.push_back(r);
  }
  // These are the rows below n_samples with no NaN in any feature.
  report.complete_rows = n_samples - report.rows_with_missing.size();
  report.complete_features = features.size() - report.features_with_missing.size();
  report.has_missing = report.total_missing > 0;
  return report;
}

std::vector<MisalignedFeature> DataOrienter::check_alignment(const FeatureColumns& features) {
  std::vector<MisalignedFeature> misaligned;
  const std::uint64_t n_samples = sample_count(features);
  for (std::size_t f = 0; f < features.size(); ++f) {
    // With no features, n_samples is 0 and nothing is reported.
    if (features[f].size() != n_samples) misaligned.push_back({f, features[f].size()});
  }
  return misaligned;
}

std::string misalignment_message(std::span<const MisalignedFeature> misaligned) {
  std::string message = "Misaligned features: ";
  for (std::size_t i = 0; i < misaligned.size(); ++i) {
    if (i > 0) message += ", ";
    message += "feature ";
    append_decimal(message, misaligned[i].index);
    message += ": len ";
    append_decimal(message, misaligned[i].length);
  }
  return message;
}

std::int64_t entropy_bucket(float value) noexcept {
  // Values equal after rounding to 1e-6 share a key. For example, 2.5e-7 scales to 0.25, which
  // rounds to 0, the same bucket as 0.
  const float rounded = std::round(value * 1000000.0f);
  constexpr float two_63 = 9223372036854775808.0f;
  // 2^63 is exact in float. Saturating here avoids converting an out-of-range float to int64,
  // which the language leaves undefined.
  if (rounded >= two_63) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -two_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

FeatureEntropyReport EntropyAnalyzer::analyze_feature(std::uint64_t feature_idx, std::span<const float> values,
                                                      std::vector<std::int64_t>& keys) const {
  FeatureEntropyReport report;
  report.feature_idx = feature_idx;
  const std::uint64_t n = values.size();
  // An empty feature is reported as Constant with entropy 0.
  if (n == 0) {
    report.feature_type = FeatureType::Constant;
    report.recommendation = "Empty feature - remove";
    return report;
  }

  // Sorting the bucket keys groups equal keys; the terms are then summed in ascending key order.
  keys.clear();
  for (const float v : values) {
    // Non-finite values are left out of the keys, but n still counts them. With values {1, NaN},
    // the one key has p = 0.5 and unique_count is 1, so the feature is Constant.
    if (std::isfinite(v)) keys.push_back(entropy_bucket(v));
  }
  std::sort(keys.begin(), keys.end());
  const float n_f = static_cast<float>(n);
  float entropy = 0.0f;
  std::uint64_t unique_count = 0;
  for (std::size_t start = 0; start < keys.size();) {
    std::size_t end = start + 1;
    while (end < keys.size() && keys[end] == keys[start]) ++end;
    ++unique_count;
    const float p = static_cast<float>(end - start) / n_f;
    // p is always positive here because each group has at least one key, and the entropy is in
    // bits.
    if (p > 0.0f) entropy += -p * std::log2(p);
    start = end;
  }
  const float log_n = std::log2(n_f);
  // Normalizing by log2 n makes n distinct values score 1; for example, four distinct values out
  // of four give 2 / 2. A single value gives log_n = 0, so normalized is 0.
  const float normalized = log_n > 0.0f ? entropy / log_n : 0.0f;
  const float ratio = static_cast<float>(unique_count) / n_f;

  report.entropy = normalized;
  report.unique_count = unique_count;
  report.unique_ratio = ratio;
  // The checks run in this order. unique_count == n needs every value finite and in its own
  // bucket. For example, n = 100 with 60 buckets gives ratio 0.6, and since 60 > 50 the feature is
  // Normal; with 30 buckets it is Categorical, provided the entropy is not below the threshold.
  if (unique_count < 2) {
    report.feature_type = FeatureType::Constant;
    report.recommendation = "DROP: Constant feature provides no information";
  } else if (unique_count == n) {
    report.feature_type = FeatureType::UniqueId;
    report.recommendation = "ID COLUMN: Each value unique - use for indexing, not modeling";
  } else if (normalized < low_entropy_threshold) {
    char digits[64];
    // The entropy is shown to three decimals, e.g. "0.042".
    std::snprintf(digits, sizeof digits, "%.3f", static_cast<double>(normalized));
    report.feature_type = FeatureType::LowVariance;
    report.recommendation = std::string("CONSIDER DROP: Very low variance (entropy=") + digits + ")";
  } else if (ratio <= high_cardinality_ratio) {
    if (unique_count > categorical_max) {
      report.feature_type = FeatureType::Normal;
      report.recommendation = "KEEP: Good variance for modeling";
    } else {
      report.feature_type = FeatureType::Categorical;
      report.recommendation = "CATEGORICAL: " + std::to_string(unique_count) + " unique values - consider encoding";
    }
  } else {
    report.feature_type = FeatureType::HighCardinality;
    report.recommendation = "HIGH CARDINALITY: Possible ID/datetime - investigate before using";
  }
  return report;
}

std::vector<FeatureEntropyReport> EntropyAnalyzer::analyze(const FeatureColumns& features) const {
  std::vector<FeatureEntropyReport> reports(features.size());
  // Each piece writes only reports[f], which is sized in advance, and gets its key buffer from the
  // factory lambda.
  cpu::TaskPool::global().map_pieces(
      features.size(), [] { return std::vector<std::int64_t>(); },
      [&](std::vector<std::int64_t>& keys, std::uint64_t f) {
        reports[f] = analyze_feature(f, features[f], keys);
        return true;
      });
  return reports;
}

std::vector<std::uint64_t> features_of_type(std::span<const FeatureEntropyReport> reports,
                                            std::initializer_list<FeatureType> types) {
  std::vector<std::uint64_t> indices;
  for (const auto& report : reports) {
    if (std::find(types.begin(), types.end(), report.feature_type) != types.end()) {
      indices.push_back(report.feature_idx);
    }
  }
  return indices;
}

std::vector<std::uint64_t> features_to_drop(std::span<const FeatureEntropyReport> reports) {
  // Constant and LowVariance reports are the ones to drop.
  return features_of_type(reports, {FeatureType::Constant, FeatureType::LowVariance});
}

std::vector<std::uint64_t> id_features(std::span<const FeatureEntropyReport> reports) {
  // UniqueId and HighCardinality are both treated as ID-like columns.
  return features_of_type(reports, {FeatureType::UniqueId, FeatureType::HighCardinality});
}

std::vector<std::uint64_t> categorical_features(std::span<const FeatureEntropyReport> reports) {
  return features_of_type(reports, {FeatureType::Categorical});
}

std::string DataQualityAnalyzer::full_report(const FeatureColumns& features) const {
  const std::uint64_t n_features = features.size();
  const std::uint64_t n_samples = sample_count(features);
  // Misalignment is only flagged, and the analyses below still run on the same input.
  const bool aligned = DataOrienter::check_alignment(features).empty();
  const NanInfReport nan_inf = NanInfHandler::analyze(features);
  const MissingValueReport missing = DataOrienter::analyze_missing(features);
  const std::vector<FeatureEntropyReport> reports = entropy.analyze(features);

  std::string text = "=== Data Quality Report ===\n";
  text += "Shape: ";
  append_decimal(text, n_features);
  // The escape puts the multiplication sign between the two counts.
  text += " features \u00d7 ";
  append_decimal(text, n_samples);
  text += " samples\n\n";
  text += aligned ? "ALIGNMENT: OK\n" : "ALIGNMENT: MISALIGNED!\n";

  text += "\nNaN/Inf Analysis:\n  NaN count: ";
  append_decimal(text, nan_inf.nan_count);
  text += "\n  Inf count: ";
  append_decimal(text, nan_inf.pos_inf_count);
  text += " (+) ";
  append_decimal(text, nan_inf.neg_inf_count);
  text += " (-)\n";

  text += "\nMissing Values:\n  Total missing: ";
  append_decimal(text, missing.total_missing);
  text += "\n  Complete rows: ";
  append_decimal(text, missing.complete_rows);
  text += '/';
  append_decimal(text, n_samples);
  text += "\n  Complete features: ";
  append_decimal(text, missing.complete_features);
  text += '/';
  append_decimal(text, n_features);
  text += '\n';

  text += "\nEntropy Analysis:\n  Features to DROP: ";
  append_index_list(text, features_to_drop(reports));
  text += "\n  ID columns: ";
  append_index_list(text, id_features(reports));
  text += "\n  Categorical: ";
  append_index_list(text, categorical_features(reports));
  text += '\n';
  return text;
}

}  // namespace tarnix::py::legacy
