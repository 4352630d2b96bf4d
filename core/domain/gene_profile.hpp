// Gene profiles and the gene pairs compared between them: a gene's scores, one optional value per
// profile column, and a pair of genes with whether they share a cluster and the cosine of their profiles.
// Thread-safety: plain values.
#pragma once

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

}  // namespace tarvix::core
