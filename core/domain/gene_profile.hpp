// Gene profiles and the gene pairs compared between them: a gene's scores, one optional value per
// profile column, and a pair of genes with whether they share a cluster and the cosine of their profiles.
// Thread-safety: plain values.
#pragma once

#include <cstdint>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::core {

struct GeneProfile {
  std::string gene;
  // One entry per profile column; an absent entry is an undefined score.
  std::vector<std::optional<double>> values;

  friend bool operator==(const GeneProfile&, const GeneProfile&) = default;
};

struct ProfilePair {
  std::string first;  // the earlier gene in gene-text order
  std::string second;
  bool same_cluster = false;  // a positive pair
  std::optional<double> cosine;

  friend bool operator==(const ProfilePair&, const ProfilePair&) = default;
};

// Gene text to cluster text, ordered bytewise by gene text.
using GeneClusterAssignments = std::map<std::string, std::string>;

struct ProfilesInput {
  std::vector<GeneProfile> profiles;
  GeneClusterAssignments assignments;

  friend bool operator==(const ProfilesInput&, const ProfilesInput&) = default;
};

// The profile set of a scored screen: its columns (one per treatment), the profile of every mapped
// position and the averaged profile of every gene. Built by gene-level aggregation and stored in the
// profile cache.
struct ProfileColumn {
  std::string condition;
  std::optional<std::string> detail;
  std::uint64_t index = 0;  // the column's place in the list

  friend bool operator==(const ProfileColumn&, const ProfileColumn&) = default;
};

struct PositionProfile {
  std::string gene;
  std::string source_plate;
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  std::vector<std::optional<double>> values;  // one per column, the score of its treatment here

  friend bool operator==(const PositionProfile&, const PositionProfile&) = default;
};

struct ProfileSet {
  // Distinct treatments of the scores: condition, then detail with an absent one first.
  std::vector<ProfileColumn> columns;
  // Ordered by gene, source plate, row, column.
  std::vector<PositionProfile> positions;
  // One per distinct gene of `positions`, in gene order; a present value is finite.
  std::vector<GeneProfile> genes;

  friend bool operator==(const ProfileSet&, const ProfileSet&) = default;
};

}  // namespace tarvix::core
