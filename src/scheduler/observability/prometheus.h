// The Prometheus text exposition format (version 0.0.4): the writing helpers
// any Prometheus text of ours uses, and the scheduler's /metrics text built
// from one read-only borrow of the state.
//
// Numbers: integers in decimal; floats in the shortest decimal form that
// reads back to the same value, never in exponent notation, an integral
// value without a fractional part. A float with no such form (NaN, an
// infinity) or a negative one is written as 0: the figures written as
// floats are totals that cannot be negative, and a scraper rejects a sample
// it cannot read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

namespace prometheus {

// The content type of the text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

// Appends `v` escaped for use between a label's quotes: a backslash is
// doubled, a line feed becomes "\n" and a double quote "\"", in that order.
void append_label_value(std::string& out, std::string_view v);
std::string label_value(std::string_view v);

// Appends a total written as a float: the shortest form, 0 for a value
// that is negative or not finite.
void append_total(std::string& out, double v);

// The "# HELP" and "# TYPE" lines of one metric.
void header(std::string& out, std::string_view name, std::string_view help, std::string_view type);

// One sample line without labels.
void sample(std::string& out, std::string_view name, uint64_t value);
// One sample line with one label.
void sample(std::string& out, std::string_view name, std::string_view label, std::string_view label_value,
            uint64_t value);
void sample(std::string& out, std::string_view name, std::string_view label, std::string_view label_value,
            double value);

}  // namespace prometheus

// The scheduler's metrics text: clients, workers by state, the adaptive
// target, tasks by state, forgotten tasks, live prefixes, and each prefix's
// compute seconds and bytes in memory.
std::string compute_prometheus_text(const SchedulerState& st);

}  // namespace lorvik::scheduler::observability
