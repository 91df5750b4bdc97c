// Expression submissions: each one a task on the scheduler thread that
// expands the expression on the blocking pool, checks the client's output-key
// fingerprint, ingests the graph and answers, with a guard that answers a
// submission its task could not.
#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"
#include "runtime/blocking_pool.h"
#include "scheduler/service/scheduler_internal.h"

namespace lorvik::scheduler {

namespace asio = boost::asio;
using SM = SchedulerMessage;

namespace {

constexpr std::string_view kNoExpander = "scheduler does not support expression submission (no expander configured)";
constexpr std::string_view kInternal = "internal scheduler error while ingesting the submitted expression";
// A failure's text is mostly a client's traceback: the log shows its head.
constexpr size_t kLoggedMessageMax = 4096;

// Shared by every scheduler of the process and never joined: a stop does not
// wait for an expansion still running (its result is dropped), and an
// expansion holds no object of the scheduler it was started for.
runtime::BlockingPool& expansion_pool() {
  static auto* pool = new runtime::BlockingPool();
  return *pool;
}

// The log's form of a client's text: capped, then quoted with control
// characters escaped, so one failure is one line of bounded length.
std::string logged(std::string_view message) {
  if (message.size() <= kLoggedMessageMax) return debug_str(message);
  size_t cut = kLoggedMessageMax;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return str_cat(debug_str(message.substr(0, cut)), "... (", message.size() - cut, " more bytes)");
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Answers the submission if its task ends without having answered (a stop,
// a failure inside ingestion), and clears the phase the scheduler showed for
// the client. Holds the scheduler weakly: a late drop touches nothing gone.
class AckOnDrop {
 public:
  AckOnDrop(std::weak_ptr<Scheduler> weak, SharedString client, uint64_t submission_id)
      : weak_(std::move(weak)), client_(std::move(client)), submission_id_(submission_id) {}
  AckOnDrop(const AckOnDrop&) = delete;
  AckOnDrop& operator=(const AckOnDrop&) = delete;
  ~AckOnDrop() {
    auto self = weak_.lock();
    if (!self) return;
    if (!self->state().borrowed()) self->state().borrow()->clear_scheduler_phase(client_);
    if (!armed_) return;
    Outbox out;
    out.clients[client_].push_back(ClientMessage::SubmissionFailed{submission_id_, text_bytes(kInternal), false});
    self->queue_messages(std::move(out));
  }
  void disarm() { armed_ = false; }

 private:
  std::weak_ptr<Scheduler> weak_;
  SharedString client_;
  uint64_t submission_id_;
  bool armed_ = true;
};

// Tasks ingested per turn of the scheduler's loop: a few milliseconds' work.
constexpr size_t kTasksPerIngestion = 2048;

// What the expansion job hands back to the loop.
struct Expanded {
  std::optional<expand::ExpansionError> error;
  OutputKeyFingerprint fingerprint;
  size_t tasks = 0;
  size_t keys = 0;
  expand::GroupMetadata group_metadata;
  expand::LinkedGroups linked_groups;
  std::vector<expand::IngestPiece> pieces;
};

// Counts a client's submission as outstanding for as long as it lives.
class Outstanding {
 public:
  Outstanding(boost::unordered_flat_map<SharedString, size_t, KeyHash>& counts, SharedString client)
      : counts_(&counts), client_(std::move(client)) {
    ++(*counts_)[client_];
  }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;
  // The counts belong to the scheduler; `alive` says it is still there.
  void leave(bool alive) {
    if (!counts_) return;
    if (alive) {
      auto it = counts_->find(client_);
      if (it != counts_->end() && --it->second == 0) counts_->erase(it);
    }
    counts_ = nullptr;
  }

 private:
  boost::unordered_flat_map<SharedString, size_t, KeyHash>* counts_;
  SharedString client_;
};

}  // namespace

void Scheduler::spawn_submissions(const SharedString& client, std::vector<SM::SubmitExpression> submissions) {
  std::weak_ptr<Scheduler> weak = weak_from_this();
  for (SM::SubmitExpression& s : submissions) {
    const uint64_t id = s.submission_id;
    tasks_.spawn(str_cat("expression submission ", id, " of ", client.view()), submission_task(weak, client, std::move(s)));
  }
}

void Scheduler::answer_failed(const SharedString& client, uint64_t submission_id, std::string_view message,
                              bool fallback, bool recoverable_form) {
  if (recoverable_form) {
    LORVIK_LOG(LogLevel::Warn, "scheduling", "SubmitExpression from ", client.view(),
               " failed (recoverable=", fallback ? "true" : "false", "): ", logged(message));
  } else {
    LORVIK_LOG(LogLevel::Warn, "scheduling", "SubmitExpression from ", client.view(), " failed: ", logged(message));
  }
  Outbox out;
  out.clients[client].push_back(ClientMessage::SubmissionFailed{submission_id, text_bytes(message), fallback});
  queue_messages(std::move(out));
}

asio::awaitable<void> Scheduler::submission_task(std::weak_ptr<Scheduler> weak, SharedString client,
                                                 SM::SubmitExpression msg) {
  const uint64_t id = msg.submission_id;
  AckOnDrop guard(weak, client, id);
  std::shared_ptr<const expand::Expander> expander;
  std::optional<Outstanding> outstanding;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->expander_) {
      self->answer_failed(client, id, kNoExpander, true, true);
      guard.disarm();
      co_return;
    }
    auto it = self->expansions_outstanding_.find(client);
    const size_t cap = std::max<size_t>(self->settings_.expansions_per_client, 1);
    if (it != self->expansions_outstanding_.end() && it->second >= cap) {
      self->answer_failed(client, id,
                          str_cat("too many expression submissions in flight from this client (at most ", cap,
                                  "); falling back"),
                          true, true);
      guard.disarm();
      co_return;
    }
    expander = self->expander_;
    outstanding.emplace(self->expansions_outstanding_, client);
  }
  struct Leave {
    std::optional<Outstanding>& o;
    std::weak_ptr<Scheduler>& weak;
    ~Leave() {
      if (o) o->leave(!weak.expired());
    }
  } leave{outstanding, weak};

  runtime::SemaphorePermit permit;
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto acquiring = self->expansion_slots_.async_acquire(asio::as_tuple(asio::use_awaitable));
    self.reset();
    auto [ec, p] = co_await std::move(acquiring);
    if (ec) co_return;  // the stop cancelled the wait: the guard answers
    permit = std::move(p);
  }

  auto [phase_tx, phase_rx] = runtime::unbounded_channel<std::string>();
  {
    auto self = weak.lock();
    if (!self) co_return;
    self->tasks_.spawn(str_cat("expression phases of ", client.view()), phase_forwarder(weak, client, std::move(phase_rx)));
  }
  // The job owns the phase sender and lets it go when the expander returns,
  // which closes the forwarder's channel.
  // The job also cuts the expansion into the pieces the loop ingests, so the
  // loop does no per-task work of the expansion's beyond ingestion itself.
  auto job = [expander, payload = std::move(msg.expr),
              tx = std::optional<runtime::UnboundedSender<std::string>>(std::move(phase_tx))]() mutable {
    expand::PhaseCallback on_phase = [&tx](std::string_view phase) { (void)tx->send(std::string(phase)); };
    expand::ExpansionResult result = (*expander)(payload, on_phase);
    tx.reset();
    Expanded e;
    if (!result.ok()) {
      e.error = std::move(result).error();
      return e;
    }
    expand::ExpansionOutput& output = *result;
    e.fingerprint = task_specs::keys_fingerprint(output.output_keys);
    e.tasks = output.tasks.size();
    e.keys = output.output_keys.size();
    e.group_metadata = std::move(output.group_metadata);
    e.linked_groups = std::move(output.linked_groups);
    e.pieces = expand::ingest_pieces(std::move(output), kTasksPerIngestion);
    return e;
  };
  auto running = expansion_pool().async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
  auto [job_ec, expanded] = co_await std::move(running);
  permit.release();
  // Cancelled by the stop: the result, when it comes, is dropped with the job.
  if (job_ec) co_return;

  auto self = weak.lock();
  if (!self) co_return;
  if (!expanded.ok()) {
    self->answer_failed(client, id, str_cat("expression expansion task panicked: ", expanded.error().what()), false,
                        true);
    guard.disarm();
    co_return;
  }
  Expanded& result = *expanded;
  if (result.error) {
    self->answer_failed(client, id, result.error->message, result.error->fallback, true);
    guard.disarm();
    co_return;
  }
  LORVIK_LOG(LogLevel::Debug, "scheduling", "SubmitExpression: expanded to ", result.tasks, " tasks, ", result.keys,
             " keys from ", client.view());
  if (result.fingerprint != msg.output_key_fingerprint) {
    self->answer_failed(client, id, expand::fingerprint_mismatch_text(msg.output_key_fingerprint, result.fingerprint),
                        true, false);
    guard.disarm();
    co_return;
  }
  // A piece per turn of the loop: heartbeats and other clients' messages are
  // handled between pieces, where one large graph would hold the loop for
  // its whole ingestion.
  for (size_t i = 0; i < result.pieces.size(); ++i) {
    if (i > 0) {
      self.reset();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      self = weak.lock();
      if (!self) co_return;
    }
    expand::IngestPiece& piece = result.pieces[i];
    Outbox out;
    {
      auto st = self->state_.borrow();
      // A client that left meanwhile wants nothing: ingesting its graph would
      // register it again and keep its keys for ever. (What earlier pieces
      // brought in went with its leaving.)
      if (!st->tables().clients.contains(client)) {
        LORVIK_LOG(LogLevel::Debug, "scheduling", "SubmitExpression from ", client.view(),
                   ": the client left during expansion; its graph is discarded");
        guard.disarm();
        co_return;
      }
      if (i == 0) st->reserve_for_expansion(client, result.tasks, result.keys);
      out = st->ingest_expansion(std::move(piece.tasks), std::move(piece.output_keys), client,
                                 std::move(piece.task_groups), result.group_metadata, result.linked_groups);
    }
    if (i + 1 == result.pieces.size()) out.clients[client].push_back(ClientMessage::SubmissionIngested{id});
    self->queue_messages(std::move(out));
  }
  guard.disarm();
}

asio::awaitable<void> Scheduler::phase_forwarder(std::weak_ptr<Scheduler> weak, SharedString client,
                                                 runtime::Receiver<std::string> phases) {
  for (;;) {
    auto [ec, phase] = co_await phases.async_recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !phase) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->state_.borrow()->set_scheduler_phase(client, std::move(*phase), self->hooks_->span_now_ns());
  }
}

}  // namespace lorvik::scheduler
