// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/DetectionMover.h"

#include "platform/Files.h"
#include "scanner/TrashInfo.h"

#include <cstdio>
#include <functional>

namespace pembrix {
namespace {

// The same names the client gave its moves: NAME, then NAME.001 to NAME.999.
constexpr int kMaxSuffix = 999;

std::string baseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string candidate(const std::string& name, int suffix) {
  if (suffix == 0) return name;
  char digits[8];
  std::snprintf(digits, sizeof digits, ".%03d", suffix);
  return name + digits;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Tries each free name in turn; `attempt` answers the outcome for one name.
MovedFile firstFreeName(const std::string& path,
                        const std::function<MoveResult(const std::string&, std::string*)>& attempt) {
  MovedFile outcome;
  std::string name = baseName(path);
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    std::string chosen = candidate(name, suffix);
    std::string error;
    MoveResult result = attempt(chosen, &error);
    if (result == MoveResult::moved) {
      outcome.moved = true;
      return outcome;
    }
    if (result == MoveResult::failed) {
      outcome.error = error;
      return outcome;
    }
  }
  outcome.error = "every name from " + name + " to " + candidate(name, kMaxSuffix) + " is taken";
  return outcome;
}

}  // namespace

MovedFile moveIntoFolder(const std::string& path, const std::string& folder) {
  std::string into = withoutTrailingSlashes(folder);
  if (!createDirectories(into, 0700)) return {false, "", "cannot create " + into};
  std::string destination;
  MovedFile outcome = firstFreeName(path, [&](const std::string& name, std::string* error) {
    destination = into + "/" + name;
    return moveWithoutReplacing(path, destination, error);
  });
  if (outcome.moved) outcome.destination = destination;
  return outcome;
}

MovedFile moveIntoTrash(const std::string& path, const std::string& filesFolder) {
  std::string files = withoutTrailingSlashes(filesFolder);
  std::string info = parentPath(files) + "/info";
  if (!createDirectories(files, 0700) || !createDirectories(info, 0700)) {
    return {false, "", "cannot create the Trash folders " + files + " and " + info};
  }
  std::string destination;
  MovedFile outcome = firstFreeName(path, [&](const std::string& name, std::string* error) {
    destination = files + "/" + name;
    std::string record = info + "/" + name + ".trashinfo";
    // A name is free when neither the file nor its record exists.
    if (fileExists(record) || fileExists(destination)) return MoveResult::targetExists;
    if (!writeTrashInfo(files, path, destination, error)) return MoveResult::failed;
    MoveResult result = moveWithoutReplacing(path, destination, error);
    if (result != MoveResult::moved) removeFile(record);
    return result;
  });
  if (outcome.moved) outcome.destination = destination;
  return outcome;
}

}  // namespace pembrix
