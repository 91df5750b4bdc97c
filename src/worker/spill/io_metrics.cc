#include "worker/spill/io_metrics.h"

#include <utility>

namespace lorvik::worker {

CurrentBytes::CurrentBytes(std::shared_ptr<WorkerIoMetrics> metrics, uint64_t bytes, Gauge gauge)
    : metrics_(std::move(metrics)), bytes_(metrics_ ? bytes : 0), gauge_(gauge) {
  if (bytes_ != 0) metrics_->gauges[static_cast<size_t>(gauge_)].fetch_add(bytes_, std::memory_order_relaxed);
}

CurrentBytes& CurrentBytes::operator=(CurrentBytes&& other) noexcept {
  if (this != &other) {
    release();
    metrics_ = std::move(other.metrics_);
    bytes_ = other.bytes_;
    gauge_ = other.gauge_;
    other.bytes_ = 0;
  }
  return *this;
}

void CurrentBytes::release() {
  if (bytes_ != 0) metrics_->gauges[static_cast<size_t>(gauge_)].fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
  metrics_.reset();
}

}  // namespace lorvik::worker
