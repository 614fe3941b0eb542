#include "internal/commonutils/display/display_env.hpp"

#include <stdlib.h>

namespace rc::commonutils::display {

DisplayEnv DisplayEnvStore::Get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void DisplayEnvStore::Set(DisplayEnv value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

std::vector<std::string> DisplayEnvStore::ChildEnv() const {
  const DisplayEnv v = Get();
  return {"DISPLAY=" + v.display, "XAUTHORITY=" + v.xauthority};
}

DisplayEnvStore& ProcessDisplayEnv() {
  static DisplayEnvStore store([] {
    const char* d = ::getenv("DISPLAY");
    const char* a = ::getenv("XAUTHORITY");
    return DisplayEnv{d ? d : "", a ? a : ""};
  }());
  return store;
}

}  // namespace rc::commonutils::display
