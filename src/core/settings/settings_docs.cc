/*
 * Holds a constant list of setting names, defaults and descriptions, and turns it into a Markdown
 * table. Callers take either the rows themselves, as a view of the list, or the finished text,
 * which is built afresh from the same rows on each call. Both follow the order of the array, so
 * moving a row moves it in both. Nothing here reads or parses a setting: the defaults are display
 * text, and editing one changes what is shown, not how a setting behaves. The list is constant and
 * there is no other state, so calls need no order and no lock.
 */
#include "core/settings/settings_docs.h"

#include <array>

namespace lorvik::settings {

namespace {

// The element type and the count are deduced from the initialisers, so adding a row needs no
// number changed. A row left without its last text still compiles and renders an empty cell. Where
// a description is split over two literals, the compiler joins them with nothing between, so the
// first must end in a space. Byte defaults are written out in full: 16777216 is 16 MiB and
// 4294967296 is 4 GiB. Some defaults depend on another row: 0.1 x LORVIK_ROOTISH_MULTIPLIER comes
// to 0.8 seconds at that row's 8.0.
constexpr std::array kDocs = {
    // Logging, console reports, tracing.
    SettingDoc{"LORVIK_LOG", "unset (errors only)",
               "Console logging: a filter such as \"info\" or \"lorvik::worker=debug\"."},
    SettingDoc{"LORVIK_LOG_CAPTURE_LEVEL", "info", "Lowest level of the log lines kept for the dashboard's log view."},
    SettingDoc{"LORVIK_LOG_BUFFER_CAPACITY", "50000", "Log lines the scheduler and each worker keep for the dashboard."},
    SettingDoc{"LORVIK_SUMMARY", "5s",
               "Period of the scheduler's summary on standard error (at least 100ms); \"0\", \"false\" or \"off\" "
               "silence it and the run-complete report."},
    SettingDoc{"LORVIK_STALL_TIMEOUT", "unset (no stall report)",
               "Reports on standard error when no task has made progress for this long, with a snapshot of the "
               "scheduler."},
    SettingDoc{"LORVIK_TRACING_CAPACITY", "1000000",
               "Spans the process's span ring holds once recording is on (144 bytes each)."},
    SettingDoc{"LORVIK_DETAILED_METRICS", "off", "\"1\" times each kind of task transition separately."},
    SettingDoc{"LORVIK_EVENT_LOG_CAPACITY", "200000", "Events the scheduler's event log keeps."},
    // Scheduler.
    SettingDoc{"LORVIK_SCHEDULER_CORE", "unset (not pinned)", "Pins the scheduler's event loop to this core."},
    SettingDoc{"LORVIK_SPIN_US", "100",
               "Microseconds busy threads look for work before they sleep; 0 turns spinning off."},
    SettingDoc{"LORVIK_WORKER_SEND_TIMEOUT", "10s",
               "Bound on one scheduler send to a worker; a worker that does not take it is removed."},
    SettingDoc{"LORVIK_TRANSFER_TIMEOUT", "120s",
               "Age at which a transfer between workers that was never confirmed is failed and retried; 0 never."},
    SettingDoc{"LORVIK_TRANSFER_CREDIT_COUNT", "0 (no limit)",
               "Most transfers the scheduler lets a worker receive at once."},
    SettingDoc{"LORVIK_EXPRESSION_EXPANDER", "on",
               "\"0\" leaves a scheduler's expression expander out: submissions fall back to task records."},
    SettingDoc{"LORVIK_EXPRESSION_DECODED_BYTES", "4294967296",
               "Most bytes one submitted expression may expand to in the scheduler."},
    SettingDoc{"LORVIK_SPECULATE_DEPTH", "8",
               "Levels of dependents sent ahead to the worker computing their inputs; 0 sends none ahead."},
    SettingDoc{"LORVIK_SPECULATE_DEPENDENT_LIMIT", "5",
               "A task with at least this many dependents has none sent ahead; 0 sends none ahead."},
    SettingDoc{"LORVIK_SENDDATA_MAX_KEYS", "4096", "Most keys in one order to a worker to send data."},
    SettingDoc{"LORVIK_SENDDATA_MAX_BYTES", "1048576", "Most bytes of data one order to a worker to send data names."},
    SettingDoc{"LORVIK_ROOTISH_GATE_FRACTION", "0.4",
               "Share of a worker's memory limit that tasks without inputs may fill before they queue."},
    SettingDoc{"LORVIK_ROOTISH_TARGET_BACKLOG_SECS", "0.1 x LORVIK_ROOTISH_MULTIPLIER",
               "Seconds of input-less work placed ahead per thread, for a task kind of known duration."},
    SettingDoc{"LORVIK_ROOTISH_MIN_MULTIPLIER", "2.0",
               "Fewest input-less tasks placed ahead per thread, for a task kind of known duration."},
    SettingDoc{"LORVIK_ROOTISH_UNKNOWN_MULTIPLIER", "2.0",
               "Input-less tasks placed ahead per thread for a task kind of unknown duration."},
    SettingDoc{"LORVIK_ROOTISH_MULTIPLIER", "8.0", "Most input-less tasks placed ahead per thread."},
    // Workers: memory.
    SettingDoc{"LORVIK_SPILL_FRACTION", "0.5",
               "Share of a worker's memory limit above which it spills and takes no work sent ahead."},
    SettingDoc{"LORVIK_SPILL_TARGET_FRACTION", "0.4", "Share of the memory limit spilling brings a worker down to."},
    SettingDoc{"LORVIK_WORKER_CLOSE_TIMEOUT", "10s",
               "How long a worker's end waits for tasks still running before leaving them to finish alone."},
    SettingDoc{"LORVIK_DEATH_DUMP_DIR", "lorvik-death-dumps-UID in the temporary directory",
               "Where SIGTERM death dumps are written."},
    SettingDoc{"LORVIK_PYTHON_GC_ON_PRESSURE", "off", "\"1\" runs Python's garbage collector under memory pressure."},
    SettingDoc{"LORVIK_MALLOC_TRIM_ON_SPILL", "off", "\"1\" gives freed memory back to the system after each spill."},
    SettingDoc{"LORVIK_MALLOC_TRIM_AUTO", "on",
               "Automatic trims of the allocator; \"0\", \"off\", \"false\" or \"disable\" turn them off."},
    SettingDoc{"LORVIK_MALLOC_TRIM_INTERVAL_SECS", "10", "Least seconds between two automatic trims."},
    SettingDoc{"LORVIK_MALLOC_TRIM_IDLE_SECS", "10", "Seconds a worker must be idle before an idle trim."},
    SettingDoc{"LORVIK_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "268435456",
               "Least resident memory above the allocator's own count for a trim under pressure."},
    SettingDoc{"LORVIK_MALLOC_TRIM_MIN_FREE_BYTES", "536870912", "Least free allocator memory for an automatic trim."},
    SettingDoc{"LORVIK_MALLOC_TRIM_THRESHOLD_BYTES", "the allocator's own",
               "The allocator's trim threshold, set at import and as each worker starts."},
    // Workers: spill files and peer transfers.
    SettingDoc{"LORVIK_SPILL_FSYNC", "off", "\"1\" syncs every spill file to disk."},
    SettingDoc{"LORVIK_SPILL_NO_COMPRESS", "off", "\"1\" writes spill files uncompressed."},
    SettingDoc{"LORVIK_DISK_BANDWIDTH_GBPS", "measured", "Disk bandwidth in GB/s, instead of measuring it."},
    SettingDoc{"LORVIK_NET_BANDWIDTH_GBPS", "measured", "Network bandwidth in GB/s, instead of measuring it."},
    SettingDoc{"LORVIK_PEER_MERGE_BYTES", "16777216", "Most waiting data one frame to a peer merges; 0 merges none."},
    SettingDoc{"LORVIK_PEER_SEND_TIMEOUT", "30s", "Bound on each write to a peer worker."},
    SettingDoc{"LORVIK_PEER_WRITE_CONCURRENCY", "1", "Peer writes a worker runs at once."},
    // Comm.
    SettingDoc{"LORVIK_NO_COMPRESS", "off", "\"1\" sends and spills everything uncompressed."},
    SettingDoc{"LORVIK_TCP_NO_COMPRESS", "off", "\"1\" sends uncompressed over TCP."},
    SettingDoc{"LORVIK_ZSTD", "on", "\"0\" leaves zstd out of the codec choice."},
    SettingDoc{"LORVIK_BYTESHUFFLE", "on", "\"0\" leaves byte shuffling out of the codec choice."},
    SettingDoc{"LORVIK_ZSTD_LEVEL", "3", "zstd's compression level."},
    SettingDoc{"LORVIK_COMPRESS_CHUNK_KB", "128", "Size of the chunks data is compressed in, in KiB (at most 1 GiB)."},
    SettingDoc{"LORVIK_COMPRESS_THREADS", "4", "Threads that compress; 0 gives one per processor."},
    SettingDoc{"LORVIK_COMPRESS_TEST_BUDGET", "0.02",
               "Share of the data the codec choice may spend on trial compressions; 0 tries none."},
    SettingDoc{"LORVIK_COLD_RATIO", "0.5", "Compression ratio assumed before any has been measured."},
    SettingDoc{"LORVIK_COMPRESS_BPS", "measured", "LZ4's speed in bytes per second, instead of measuring it."},
    SettingDoc{"LORVIK_COMM_LATENCY_MS", "unset (none)", "A delay added to every message, for tests of slow networks."},
    SettingDoc{"LORVIK_PEER_LATENCY_MS", "unset (none)",
               "A delay added to every transfer between workers, for tests of slow networks."},
    SettingDoc{"LORVIK_WS_WRITE_CHUNK_BYTES", "8388608", "Largest WebSocket message a write sends (at most 16 MiB)."},
    // Client.
    SettingDoc{"LORVIK_MAP_BATCH_SIZE", "1000", "Tasks `Client.map` submits per message."},
    // Cloud probe.
    SettingDoc{"LORVIK_CLOUD_DETECT", "on",
               "\"0\" stops a scheduler or worker on a network address asking the cloud metadata service who it is."},
    SettingDoc{"LORVIK_CLOUD_METADATA_ENDPOINT", "169.254.169.254:80",
               "Where the cloud probe asks: an IP address and port, nothing else."},
};

}  // namespace

// The span points straight into the constant array and copies nothing. The array and the literals
// its views refer to have static storage, so a caller may keep the span, or any text from it, for
// the life of the program.
std::span<const SettingDoc> setting_docs() { return kDocs; }

// Builds the whole table in one string that the caller owns. Its layout is fixed to the byte, so a
// change of spacing here changes every row of the text that is compared or pasted elsewhere.
std::string settings_markdown_table() {
  // Returns an escaped copy and leaves the source text as it is. An unescaped bar would end the
  // cell early and push the rest of the text into a further column. Backticks pass through, so a
  // description can hold inline code, as the Client.map row does. Line breaks pass through too,
  // and one inside a text would cut its row in two.
  auto cell = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      // The backslash goes in first and the bar itself follows from the next statement, so a|b
      // becomes a\|b. Going byte by byte is sound for UTF-8, where the bar's value never occurs
      // inside a longer character.
      if (c == '|') out += '\\';
      out += c;
    }
    return out;
  };
  // The second line, of dashes, is what makes Markdown read the first as a table header. It must
  // have as many columns as the header, so a new column means changing both lines and the loop
  // below.
  std::string out = "| Setting | Default | What it changes |\n|---|---|---|\n";
  for (const SettingDoc& d : kDocs) {
    // The name is set as inline code, which keeps its underscores literal. It is added without
    // escaping, so a name must hold neither a bar nor a backtick.
    out += "| `";
    out += d.name;
    out += "` | ";
    // Both free texts go through the escaping, the default as well as the description, since
    // either may be worded freely.
    out += cell(d.shown_default);
    out += " | ";
    out += cell(d.what);
    // Closes the last cell and ends the line, so the next row's opening bar starts a line of its
    // own.
    out += " |\n";
  }
  // The text ends with the last row's line break and no blank line after it.
  return out;
}

}  // namespace lorvik::settings
