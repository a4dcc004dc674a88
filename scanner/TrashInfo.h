// SPDX-License-Identifier: GPL-2.0-or-later
// The freedesktop Trash's record of a trashed file (info/NAME.trashinfo), for the files the
// agent moves into Trash/files, so that file managers list and can restore them.
#pragma once

#include <string>

namespace pembrix {

// The Trash folder's "Path=" form of `path`: bytes outside the URI's unreserved set and "/"
// percent-encoded.
std::string trashInfoPathValue(const std::string& path);

// The record of a file trashed now that came from `originalPath`.
std::string trashInfoRecord(const std::string& originalPath);

}  // namespace pembrix
