// What the files of the repository module share: the name helpers and the writer of the
// temporary list files that several operations hand back. Internal to the module; its users
// include TAV_ReposFunc.h.
#pragma once

#include <string>
#include <string_view>

#include "manager/TAV_ReposFunc.h"

namespace tak::repos_detail {

// The last path component of a listing entry ("DIR/NAME").
std::string_view NamePart(std::string_view spec);

// Writes `content` to a new unique file in WORK/Temp and returns its full name in `path`.
// 56 when no file can be made, 65 when it cannot be written (it is then deleted); both carry
// `info`. `path` is empty after a failure.
bool WriteTempListFile(const char* function, const std::string& content, const std::string& info,
                       std::string& path, TAVError& rec);

}  // namespace tak::repos_detail
