/*
 * Gives Linux a user root-certificate store that names itself and reads an empty certificate list
 * without an error. make_linux_user_root_store builds it.
 */
#include "platform/user_root_store.h"

namespace sorv_lib::platform {

namespace {
class LinuxUserRootStore final : public UserRootStore {
 public:
  std::string source_name() const override { return "user root store (none on Linux)"; }
  Result<std::vector<std::string>> read_certificates() override {
    return std::vector<std::string>{};
  }
};
}  // namespace

std::shared_ptr<UserRootStore> make_linux_user_root_store() {
  return std::make_shared<LinuxUserRootStore>();
}

}  // namespace sorv_lib::platform
