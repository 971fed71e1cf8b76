#pragma once

// Data-quality checks over a feature-major feature set: NaN/infinity counting and cleaning,
// missing values and alignment, entropy classification, and a combined text report.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace tarnix::py::legacy {

/// Feature-major values: `features[f][r]` is sample r of feature f. Lengths may differ.
using FeatureColumns = std::vector<std::vector<float>>;

/// The length of the first feature (0 without features).
[[nodiscard]] std::uint64_t sample_count(const FeatureColumns& features) noexcept;

struct NanInfReport {
  std::uint64_t total = 0;  // n_features × n_samples
  std::uint64_t nan_count = 0;
  std::uint64_t pos_inf_count = 0;
  std::uint64_t neg_inf_count = 0;
};

/// Missing means NaN; infinities are not missing.
struct MissingValueReport {
  bool has_missing = false;
  std::uint64_t total_missing = 0;
  std::uint64_t complete_rows = 0;
  std::uint64_t complete_features = 0;
  std::vector<std::uint64_t> features_with_missing;  // ascending
  std::vector<std::uint64_t> rows_with_missing;      // ascending, each below n_samples
};

enum class FeatureType : std::uint32_t {
  Constant = 0,
  LowVariance = 1,
  Normal = 2,
  HighCardinality = 3,
  UniqueId = 4,
  Datetime = 5,
  Categorical = 6,
};

/// "constant", "low_variance", ... as reported to Python.
[[nodiscard]] const char* feature_type_text(FeatureType type) noexcept;

struct FeatureEntropyReport {
  std::uint64_t feature_idx = 0;
  float entropy = 0.0f;  // normalized by log2 of the value count
  std::uint64_t unique_count = 0;
  float unique_ratio = 0.0f;
  FeatureType feature_type = FeatureType::Constant;
  std::string recommendation;
};

/// A feature whose length differs from the first feature's.
struct MisalignedFeature {
  std::uint64_t index = 0;
  std::uint64_t length = 0;
};

/// NaN and infinity analysis and replacement.
struct NanInfHandler {
  [[nodiscard]] static NanInfReport analyze(const FeatureColumns& features);
  /// Replaces NaN by `nan_replace` and ±infinity by `inf_replace`, in place.
  static void clean(FeatureColumns& features, float nan_replace, float inf_replace) noexcept;
  /// Replaces every non-finite value by the mean of its feature's finite values (0 if none).
  static void clean_with_mean(FeatureColumns& features) noexcept;
};

/// Missing values and alignment of the features against the first one.
struct DataOrienter {
  /// A NaN beyond n_samples (in a feature longer than the first) counts for its feature but
  /// belongs to no row.
  [[nodiscard]] static MissingValueReport analyze_missing(const FeatureColumns& features);
  /// The features whose length differs from the first feature's, in feature order.
  [[nodiscard]] static std::vector<MisalignedFeature> check_alignment(const FeatureColumns& features);
};

/// "Misaligned features: feature 2: len 5, feature 4: len 3".
[[nodiscard]] std::string misalignment_message(std::span<const MisalignedFeature> misaligned);

/// Classifies features by the entropy of their (bucketed) values.
struct EntropyAnalyzer {
  float low_entropy_threshold = 0.1f;
  float high_cardinality_ratio = 0.95f;
  std::uint64_t categorical_max = 50;

  /// One report per feature, in feature order; features are analysed in parallel.
  [[nodiscard]] std::vector<FeatureEntropyReport> analyze(const FeatureColumns& features) const;
  /// `keys` is scratch space, reused between calls.
  [[nodiscard]] FeatureEntropyReport analyze_feature(std::uint64_t feature_idx, std::span<const float> values,
                                                     std::vector<std::int64_t>& keys) const;
};

/// The entropy bucket of a finite value: round(x × 1e6) in 32-bit floats, halves away from
/// zero, saturated to the signed 64-bit range.
[[nodiscard]] std::int64_t entropy_bucket(float value) noexcept;

/// Indices of the reports whose type is one of `types`, in feature order.
[[nodiscard]] std::vector<std::uint64_t> features_of_type(std::span<const FeatureEntropyReport> reports,
                                                          std::initializer_list<FeatureType> types);
[[nodiscard]] std::vector<std::uint64_t> features_to_drop(std::span<const FeatureEntropyReport> reports);
[[nodiscard]] std::vector<std::uint64_t> id_features(std::span<const FeatureEntropyReport> reports);
[[nodiscard]] std::vector<std::uint64_t> categorical_features(std::span<const FeatureEntropyReport> reports);

/// The analyzer behind the Python class: entropy settings plus the combined report.
struct DataQualityAnalyzer {
  EntropyAnalyzer entropy;

  [[nodiscard]] std::string full_report(const FeatureColumns& features) const;
};

}  // namespace tarnix::py::legacy
