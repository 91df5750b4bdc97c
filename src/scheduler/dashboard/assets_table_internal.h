// The table the build generates from the web folder (dashboard_assets.cc in
// the build tree).
#pragma once

#include <cstddef>

#include "scheduler/dashboard/assets.h"

namespace lorvik::scheduler::dashboard::detail {

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace lorvik::scheduler::dashboard::detail
