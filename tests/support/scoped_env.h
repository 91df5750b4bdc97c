// Sets (or unsets) an environment variable for a test's scope and restores
// the previous value afterwards, through the process's one environment helper.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/util/env.h"

namespace lorvik::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(env::env_get(name_)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      env::env_set(name_, *v);
    } else {
      env::env_unset(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace lorvik::testing
