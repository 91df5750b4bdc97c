/*
 * Puts one query to many workers and gathers what comes back before a shared deadline.
 * collect_answers opens a channel under the query id, starts the sends, then takes items from the
 * channel until no worker is awaited or the timer fires. Failed sends travel through the same
 * channel as real answers, so one loop settles both. The route has to be open before the first
 * send and is closed once the loop ends.
 */
#include "scheduler/observability/fanout.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/logs/log.h"
#include "runtime/event_loop.h"

namespace lorvik::scheduler::observability {

namespace asio = boost::asio;

namespace {

// send() runs `failed` before it returns, so the failures are already queued when collect_answers
// starts to read, and it finishes with no answers instead of waiting out the deadline.
class UnreachableWorkers final : public WorkerFanout {
 public:
  explicit UnreachableWorkers(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void open(uint64_t, runtime::UnboundedSender<SpanAnswer>) override {}
  void open(uint64_t, runtime::UnboundedSender<LogAnswer>) override {}
  void close(uint64_t) override {}
  void send(const SharedString&, WorkerMessage, std::chrono::nanoseconds, std::function<void()> failed) override {
    failed();
  }
  void spawn(std::string name, asio::awaitable<void> task) override {
    runtime::spawn_detached(ex_, std::move(task), std::move(name));
  }
  runtime::BlockingPool* pool() override { return nullptr; }

 private:
  asio::any_io_executor ex_;
};

// The newest `limit` rows of an answer (rows come oldest first).
template <class Row>
void keep_newest(std::vector<Row>& rows, size_t limit) {
  // With 5 rows and a limit of 2 the first 3 go. The size check keeps end() - limit from pointing
  // before begin().
  if (rows.size() > limit) rows.erase(rows.begin(), rows.end() - static_cast<ptrdiff_t>(limit));
}

}  // namespace

std::shared_ptr<WorkerFanout> unreachable_workers(asio::any_io_executor ex) {
  return std::make_shared<UnreachableWorkers>(std::move(ex));
}

template <class Row>
asio::awaitable<Collected<Row>> collect_answers(std::shared_ptr<WorkerFanout> fanout,
                                                std::vector<SharedString> workers, uint64_t query_id,
                                                WorkerMessage msg, size_t limit, std::string_view kind) {
  Collected<Row> out;
  auto [tx, rx] = runtime::unbounded_channel<WorkerAnswer<Row>>();
  fanout->open(query_id, tx);
  const auto deadline = std::chrono::steady_clock::now() + kFanoutWait;
  boost::unordered_flat_set<std::string_view> waiting;
  // The set holds views into the strings of `workers`, so that vector must stay unchanged while
  // the loop runs.
  for (const SharedString& w : workers) waiting.insert(w.view());
  // Every send at once: a slow worker's write holds up only its own.
  for (const SharedString& w : workers) {
    auto failed = [tx, w, query_id]() mutable {
      WorkerAnswer<Row> gone;
      gone.query_id = query_id;
      gone.worker = w;
      gone.send_failed = true;
      (void)tx.send(std::move(gone));
    };
    fanout->send(w, msg, deadline - std::chrono::steady_clock::now(), std::move(failed));
  }
  LORVIK_LOG(LogLevel::Debug, "lorvik_scheduler", "Sent Query", kind == "Span" ? "Spans" : "Logs", " to ",
             workers.size(), " workers");

  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  while (!waiting.empty()) {
    // as_tuple hands errors back as values. A thrown error would not count as a finish for ||,
    // which would then go on waiting for the other side.
    auto first = co_await (rx.async_recv(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      LORVIK_LOG(LogLevel::Debug, "lorvik_scheduler", kind, " query timed out, returning partial results");
      break;
    }
    auto [ec, item] = std::get<0>(std::move(first));
    if (ec || !item) break;
    if (item->query_id != query_id) continue;
    // Each worker asked counts once, by the connection its answer came on.
    if (waiting.erase(item->worker.view()) == 0) continue;
    // Checked after the erase, so a failed worker is no longer awaited yet stays out of
    // `responded`: of 3 workers with one failed send, two answers end the loop with responded = 2.
    if (item->send_failed) continue;
    ++out.responded;
    out.total_in_buffer += item->total_in_buffer;
    keep_newest(item->rows, limit);
    out.answers.push_back(std::move(*item));
  }
  fanout->close(query_id);
  co_return out;
}

// The template's body is visible only here, so each row type used elsewhere needs its own
// instantiation, and a matching open() overload in WorkerFanout.
template asio::awaitable<Collected<SpanEventWire>> collect_answers<SpanEventWire>(std::shared_ptr<WorkerFanout>,
                                                                                  std::vector<SharedString>,
                                                                                  uint64_t, WorkerMessage, size_t,
                                                                                  std::string_view);
template asio::awaitable<Collected<LogEntry>> collect_answers<LogEntry>(std::shared_ptr<WorkerFanout>,
                                                                        std::vector<SharedString>, uint64_t,
                                                                        WorkerMessage, size_t, std::string_view);

}  // namespace lorvik::scheduler::observability
