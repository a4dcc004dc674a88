// Stand-in until authorisation through polkit is built: every request is refused.
#include "platform/Authorization.h"

#include "platform/linux/LinuxServices.h"

namespace pembrix {
namespace {

class NoAuthorizer final : public Authorizer {
 public:
  bool runPrivileged(const std::string&, const std::vector<std::string>&) override { return false; }
};

}  // namespace

std::unique_ptr<Authorizer> makeAuthorizer(Log&) { return std::make_unique<NoAuthorizer>(); }

}  // namespace pembrix
