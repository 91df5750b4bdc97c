/*
 * Keeps named metrics for each instance and adds them up per role across the process. Constructing
 * a registry enters it in a shared directory; destroying it moves its counters and timers into the
 * retired readings there. Process totals combine those with fresh readings of the live registries.
 * The directory's lock is held throughout, so no registry can come or go midway.
 */
#include "core/metrics/registry.h"

#include <algorithm>

#include "core/util/error.h"

namespace lorvik::metrics {

namespace {

// Every live registry, and what the gone ones left, per role.
struct Directory {
  // Taken before a registry's own mutex when both are needed, as read() and reset() lock mu_ under
  // it. Taking them in the opposite order could deadlock.
  std::mutex mu;
  std::vector<Registry*> live;                           // guarded by mu
  std::vector<std::pair<std::string, Reading>> retired;  // (role, reading); guarded by mu
};

Directory& directory() {
  // Never destroyed: a registry may go during the process's exit.
  static Directory* d = new Directory();
  return *d;
}

// Adds `r` into the reading of the same name in `into`, or appends it.
void accumulate(std::vector<Reading>& into, const Reading& r) {
  auto it = std::find_if(into.begin(), into.end(), [&](const Reading& x) { return x.name == r.name; });
  if (it == into.end()) {
    into.push_back(r);
    return;
  }
  it->value += r.value;
  it->count += r.count;
}

}  // namespace

Registry::Registry(std::string role) : role_(std::move(role)) {
  Directory& d = directory();
  std::lock_guard lock(d.mu);
  d.live.push_back(this);
}

Registry::~Registry() {
  Directory& d = directory();
  std::lock_guard lock(d.mu);
  // The constructor added this pointer, so the search finds it. Erasing and folding under one lock
  // means a total counts these figures once, either live or retired.
  d.live.erase(std::find(d.live.begin(), d.live.end(), this));
  for (const Reading& r : read()) {
    // A gauge describes a current state, which ends with its instance.
    if (r.kind == Kind::kGauge) continue;
    // If one worker retires with a counter at 5 and the next with 7, the single entry holds 12.
    auto it = std::find_if(d.retired.begin(), d.retired.end(),
                           [&](const auto& x) { return x.first == role_ && x.second.name == r.name; });
    if (it == d.retired.end()) {
      d.retired.emplace_back(role_, r);
    } else {
      it->second.value += r.value;
      it->second.count += r.count;
    }
  }
}

std::shared_ptr<void> Registry::find_block(std::type_index type) const {
  for (const auto& [t, block] : blocks_) {
    if (t == type) return block;
  }
  return nullptr;
}

void Registry::add_block(std::type_index type, std::shared_ptr<void> block, std::vector<Entry> entries) {
  // Names are checked before anything is stored.
  for (const Entry& e : entries) {
    if (find(e.name)) fatal(std::string("metric registered twice: ") + std::string(e.name));
  }
  // Holding the block keeps the raw cell and timer pointers in its entries valid.
  blocks_.emplace_back(type, std::move(block));
  entries_.insert(entries_.end(), entries.begin(), entries.end());
}

// The caller holds mu_ and must not keep the result past it, since a later add_block may
// reallocate entries_.
const Registry::Entry* Registry::find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const Cell* Registry::cell(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(name);
  return e ? e->cell : nullptr;
}

const Timer* Registry::timer(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(name);
  return e ? e->timer : nullptr;
}

std::vector<Reading> Registry::read() const {
  std::lock_guard lock(mu_);
  std::vector<Reading> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    Reading r{std::string(e.name), e.kind, 0, 0};
    if (e.timer) {
      // Two separate loads: a concurrent add may show in one and not the other.
      r.value = e.timer->total_ns.load(std::memory_order_relaxed);
      r.count = e.timer->count.load(std::memory_order_relaxed);
    } else {
      r.value = e.cell->load(std::memory_order_relaxed);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void Registry::reset() {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.timer) {
      e.timer->reset();
    } else if (e.zeroed_by_reset) {
      e.cell->store(0, std::memory_order_relaxed);
    }
  }
}

std::vector<Reading> process_totals(std::string_view role) {
  Directory& d = directory();
  std::lock_guard lock(d.mu);
  std::vector<Reading> out;
  for (const auto& [r_role, r] : d.retired) {
    if (r_role == role) accumulate(out, r);
  }
  for (const Registry* registry : d.live) {
    if (registry->role() != role) continue;
    for (const Reading& r : registry->read()) accumulate(out, r);
  }
  return out;
}

void reset_process_totals() {
  Directory& d = directory();
  std::lock_guard lock(d.mu);
  // Drops the retired figures of every role.
  d.retired.clear();
  // The registries stay registered while their figures are zeroed: the
  // directory's lock keeps every one of them alive meanwhile.
  for (Registry* registry : d.live) registry->reset();
}

}  // namespace lorvik::metrics
