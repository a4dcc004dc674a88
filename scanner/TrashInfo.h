// SPDX-License-Identifier: GPL-2.0-or-later
// The freedesktop Trash's record of a trashed file (info/NAME.trashinfo), for files that the
// scan client moved into Trash/files itself, so that file managers list and can restore them.
#pragma once

#include <string>

namespace pembrix {

// The Trash folder's "Path=" form of `path`: bytes outside the URI's unreserved set and "/"
// percent-encoded.
std::string trashInfoPathValue(const std::string& path);

// Writes the record of `trashedPath` (inside `filesFolder`) as having come from `originalPath`,
// deleted now. Answers false, with `error` set, when it cannot.
[[nodiscard]] bool writeTrashInfo(const std::string& filesFolder, const std::string& originalPath,
                                  const std::string& trashedPath, std::string* error);

}  // namespace pembrix
