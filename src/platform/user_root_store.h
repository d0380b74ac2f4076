// The current user's own trusted root certificates, read by the HTTP client builder on top
// of the bundled public roots. Opened once per process; any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ground/error.h"

namespace sorv_lib::platform {

class UserRootStore {
 public:
  virtual ~UserRootStore() = default;
  // Where the certificates come from, for log lines.
  virtual std::string source_name() const = 0;
  // Every certificate of the store in store order, each as its DER bytes; an error when the
  // store cannot be opened.
  virtual Result<std::vector<std::string>> read_certificates() = 0;
};

// Linux keeps no per-user root store: roots an administrator adds are already in the system
// bundle that the HTTP client trusts. This store is always empty.
std::shared_ptr<UserRootStore> make_linux_user_root_store();

}  // namespace sorv_lib::platform
