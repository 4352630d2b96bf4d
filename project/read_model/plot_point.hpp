// One point of a figure's series, as the plot views hand them to a client.
// Thread-safety: a plain value.
#pragma once

namespace tarvix::project {

struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const PlotPoint&, const PlotPoint&) = default;
};

}  // namespace tarvix::project
