// Private to the package: the file form of a trajectory document.
#pragma once

#include <string>

#include "base/error.h"
#include "trajectorypb/trajectory.pb.h"

namespace vorlan::trajectory {

// Protobuf's JSON mapping with the proto's field names, defaults left out,
// int64 as strings, "NaN"/"Infinity" for such doubles, fields in number
// order, laid out with a two-space indent per level and a final newline.
base::Result<std::string> marshalTrajectoryJSON(const trajectorypb::ATIFTrajectory& doc);

}  // namespace vorlan::trajectory
