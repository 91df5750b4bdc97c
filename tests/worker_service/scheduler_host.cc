/*
 * Keeps a running scheduler service behind an implementation pointer: construction starts it, the
 * accessors forward to it, and destruction stops it. The shorter constructor delegates to the
 * longer one with a null expander.
 */
#include "worker_service/scheduler_host.h"

#include <stdexcept>

#include "scheduler/service/service.h"

namespace lorvik::worker::testing {

struct SchedulerHost::Impl {
  std::unique_ptr<scheduler::SchedulerService> service;
};

SchedulerHost::SchedulerHost(comm::TransportPtr transport, std::string address)
    : SchedulerHost(std::move(transport), std::move(address), nullptr) {}

SchedulerHost::SchedulerHost(comm::TransportPtr transport, std::string address,
                             std::shared_ptr<const expand::Expander> expander, size_t expansions_per_client)
    : impl_(std::make_unique<Impl>()) {
  scheduler::SchedulerOptions options;
  options.transport = std::move(transport);
  options.address = std::move(address);
  options.expander = std::move(expander);
  options.service.expansions_per_client = expansions_per_client;
  auto started = scheduler::SchedulerService::start(std::move(options));
  // Throwing here means the destructor never runs for this object, so stop() is not reached with a
  // null service.
  if (!started.ok()) throw std::runtime_error(started.error().message);
  impl_->service = std::move(started).value();
}

// After an explicit stop() this is a second call, so the service's own stop must tolerate
// repetition.
SchedulerHost::~SchedulerHost() { stop(); }

const std::string& SchedulerHost::address() const { return impl_->service->address(); }
size_t SchedulerHost::workers() const { return impl_->service->cells().n_workers->load(); }
void SchedulerHost::stop() { impl_->service->stop(); }

}  // namespace lorvik::worker::testing
