// The path from one folder to another, as Go's filepath.Rel gives it.
//
// Beside the path functions of base/gostr.h (PathClean, PathJoin, ...), in a
// header of its own so that the many users of those do not carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan::base {

// filepath.Rel, lexically: the path that, joined to basepath, names targpath,
// both cleaned first ("." when they are one, "../x" for a sibling, ".." for
// a parent). Nothing where Go fails: one path absolute and the other not, or
// a base that climbs out through ".." where the target does not follow.
std::optional<std::string> PathRel(std::string_view basepath, std::string_view targpath);

}  // namespace vorlan::base
