// The TCP steps every socket-based transport shares: address splitting and
// resolution, binding the first address that binds, and dialling the first
// that answers. Includes Asio; internal to the comm library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "comm/comm.h"

namespace lorvik::comm::tcp_detail {

using boost::asio::ip::tcp;

inline constexpr std::string_view kUnresolved = "could not resolve to any address";

// "1.2.3.4:5" or "[::1]:5".
std::string render(const tcp::endpoint& ep);

// "host:port" or "[v6]:port" split at the last ':' (brackets removed from the
// host); nullopt when there is no port or it is not a u16.
std::optional<std::pair<std::string, uint16_t>> split_address(std::string_view address);

// A literal IP is used as is; a name is looked up (off the loop, by Asio's
// resolver). Fails with kUnresolved when the lookup fails or finds nothing.
Task<CommResult<std::vector<tcp::endpoint>>> resolve(std::string host, uint16_t port);
// split_address, then resolve; "invalid socket address" when it does not split.
Task<CommResult<std::vector<tcp::endpoint>>> resolve(std::string_view address);

// A listening socket bound to the first endpoint that binds, and its bound
// address rendered; the last bind error's text when none binds.
struct Bound {
  tcp::acceptor acceptor;
  std::string address;
};
Task<CommResult<Bound>> bind_first(const std::vector<tcp::endpoint>& endpoints);

// The whole pages of `dst` that the first `arrived` bytes of a read into it
// cover: `dst` rounded inward to `page` (a power of two), cut at `arrived`.
// Empty (length 0) when no whole page is covered.
struct PageRange {
  uintptr_t begin = 0;
  size_t length = 0;
};
PageRange arrived_pages(uintptr_t dst, size_t dst_size, size_t arrived, size_t page);

// Whether the last page of `range` (not empty) is present in memory. Pages of
// one body are filled front to back, so a present last page means the range
// needs no populate: a reused mapping, or pages an earlier read's populate
// already covered.
bool last_page_present(PageRange range, size_t page);

// The pages of the body being read that a populate made present, or found
// present: [begin, end), page-aligned; empty (end 0) before the first.
struct KnownPresent {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// Before a read of at most `reads` bytes of a large body (`dst`, the whole
// rest of it): the pages of `dst` that bytes already queued on `fd` will
// fill are made present in one system call, instead of one page fault per
// page inside the socket copy. Only bytes that have arrived commit memory.
// Skipped when those pages are there already (last_page_present). `known`
// carries what is present from one read of the body to the next: a read
// that starts inside it asks nothing about those pages again, and nothing
// at all while the pages it reads into are all known; a read that starts
// elsewhere forgets it. Does nothing where the system cannot.
//
// With `ahead`, only the pages this read fills are populated here; those of
// the bytes queued past them are handed to `ahead`, whose thread makes them
// present while this one copies (the copy faults in any page it reaches
// first). The same pages are committed either way: only arrived bytes'.
class PagePopulator;
void populate_arrived(int fd, std::span<uint8_t> dst, size_t reads, KnownPresent& known,
                      PagePopulator* ahead = nullptr);

// Populates posted pages on a thread the process's populators share, a
// piece at a time, ahead of the reads of one stream's body. Clearing fresh
// pages cost the reading loop about as much as the socket copy into them
// on a first receipt of large values; here it runs beside the copy. Only
// the reading side calls it (reads are serialised).
class PagePopulator {
 public:
  PagePopulator();
  // Settles first.
  ~PagePopulator();
  PagePopulator(const PagePopulator&) = delete;
  PagePopulator& operator=(const PagePopulator&) = delete;

  // Adds the pages [begin, end) (page-aligned) to those waiting; pages
  // before `begin` that still wait are dropped (the reads are past them).
  // `fresh`: another body; whatever waited is dropped.
  void post(uintptr_t begin, uintptr_t end, bool fresh);
  // Drops the pages before `at`: the reads have reached it.
  void skip_to(uintptr_t at);
  // Drops what waits and returns once no piece is being populated: the
  // memory posted may then be freed or moved. Waits for one piece at most.
  void settle();
  // Whether pages still wait or a piece is being populated.
  bool busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A socket connected to the first endpoint that accepts, with TCP_NODELAY on;
// the last error's text when none does.
Task<CommResult<tcp::socket>> connect_first(const std::vector<tcp::endpoint>& endpoints);

}  // namespace lorvik::comm::tcp_detail
