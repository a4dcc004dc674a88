// Running a step with administrator rights, with the user's authorisation.
#pragma once

#include <string>
#include <vector>

namespace pembrix {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Runs `path` with `arguments` as root after the user authorised it. Answers false when the
  // authorisation was refused or could not be asked for, or the step could not be run or failed.
  [[nodiscard]] virtual bool runPrivileged(const std::string& path,
                                           const std::vector<std::string>& arguments) = 0;
};

}  // namespace pembrix
