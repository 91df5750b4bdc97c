/*
 * Walks a pickle's opcodes once, front to back, tracking just enough of the unpickler's state to
 * tell which string STACK_GLOBAL takes as its module. A table built at compile time says how long
 * each opcode's argument is, so opcodes of no interest can be stepped over. Each argument is cut
 * from the input first, then applied to a model of the top two stack slots and a memo of strings.
 * Strings stay views into the input until a module name is copied into the result, so the input
 * must outlive the scan.
 */
#include "core/pickle/module_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

namespace lorvik::pickle_scan {

namespace {

// Strings kept from the memo: enough for the module and class names a pickle
// puts there before its globals; a pickle of many strings stops adding here.
constexpr size_t kMaxMemoStrings = 4096;

// How each opcode's argument is laid out in the stream.
enum class Arg : uint8_t {
  kUnknown,  // not an opcode: reading stops
  kNone,
  kFixed,    // `size` bytes
  kCounted,  // a little-endian length of `size` bytes, then that many bytes
  kLine,     // bytes up to a newline
  kTwoLines,
};

// The default is kUnknown, so a byte that op_table() does not set ends the scan rather than
// passing as an opcode without an argument.
struct OpInfo {
  Arg arg = Arg::kUnknown;
  uint8_t size = 0;
};

// An entry must match the pickle format exactly: a wrong size would make the scan read argument
// bytes as opcodes from there on.
constexpr std::array<OpInfo, 256> op_table() {
  std::array<OpInfo, 256> t{};
  for (char op : {'(', '.', '0', '1', '2', 'N', 'Q', 'R', 'a', 'b', 'd', '}', 'e', 'l', ']', 'o', 's', 't', ')',
                  'u'}) {
    t[static_cast<unsigned char>(op)] = {Arg::kNone, 0};
  }
  for (int op : {0x81, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8f, 0x90, 0x91, 0x92, 0x93, 0x94, 0x97, 0x98}) {
    t[static_cast<size_t>(op)] = {Arg::kNone, 0};
  }
  for (char op : {'F', 'I', 'L', 'P', 'S', 'V', 'g', 'p'}) t[static_cast<unsigned char>(op)] = {Arg::kLine, 0};
  t['c'] = t['i'] = {Arg::kTwoLines, 0};
  t['J'] = {Arg::kFixed, 4};
  t['K'] = {Arg::kFixed, 1};
  t['M'] = {Arg::kFixed, 2};
  t['h'] = {Arg::kFixed, 1};
  t['j'] = {Arg::kFixed, 4};
  t['q'] = {Arg::kFixed, 1};
  t['r'] = {Arg::kFixed, 4};
  t['G'] = {Arg::kFixed, 8};
  t[0x80] = {Arg::kFixed, 1};  // PROTO
  t[0x82] = {Arg::kFixed, 1};  // EXT1
  t[0x83] = {Arg::kFixed, 2};  // EXT2
  t[0x84] = {Arg::kFixed, 4};  // EXT4
  t[0x95] = {Arg::kFixed, 8};  // FRAME
  t['T'] = {Arg::kCounted, 4};
  t['U'] = {Arg::kCounted, 1};
  t['X'] = {Arg::kCounted, 4};
  t['B'] = {Arg::kCounted, 4};
  t['C'] = {Arg::kCounted, 1};
  t[0x8a] = {Arg::kCounted, 1};  // LONG1
  t[0x8b] = {Arg::kCounted, 4};  // LONG4
  t[0x8c] = {Arg::kCounted, 1};  // SHORT_BINUNICODE
  t[0x8d] = {Arg::kCounted, 8};  // BINUNICODE8
  t[0x8e] = {Arg::kCounted, 8};  // BINBYTES8
  t[0x96] = {Arg::kCounted, 8};  // BYTEARRAY8
  return t;
}

constexpr std::array<OpInfo, 256> kOps = op_table();

bool is_unicode_push(uint8_t op) { return op == 'X' || op == 0x8c || op == 0x8d; }
bool is_memo_put(uint8_t op) { return op == 0x94 || op == 'p' || op == 'q' || op == 'r'; }
bool is_memo_get(uint8_t op) { return op == 'g' || op == 'h' || op == 'j'; }
// Opcodes that leave the stack as it was.
bool keeps_stack(uint8_t op) { return op == 0x80 || op == 0x95 || is_memo_put(op); }

// Bytes 0x34 0x12 give 0x1234. At most 8 bytes may be passed, since a ninth would shift by 64
// bits.
uint64_t little_endian(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

// Reads the memo index of the text opcodes 'p' and 'g'. The limit of 19 digits rules out overflow,
// as 19 nines still fit in 64 bits; a sign, a space or an empty text gives nullopt.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Serves one scan: run() moves found_ out, so it must not be called twice on the same object.
class Scan {
 public:
  explicit Scan(std::span<const uint8_t> in) : in_(in) {}

  std::vector<std::string> run() {
    while (pos_ < in_.size()) {
      const uint8_t op = in_[pos_++];
      if (op == '.') break;
      const OpInfo info = kOps[op];
      std::string_view arg, second;
      switch (info.arg) {
        case Arg::kUnknown:
          return std::move(found_);
        case Arg::kNone:
          break;
        case Arg::kFixed:
          if (!take(info.size, arg)) return std::move(found_);
          break;
        case Arg::kCounted: {
          std::string_view length;
          if (!take(info.size, length)) return std::move(found_);
          // The length is checked while still 64 bits wide, so that the cast to size_t cannot cut
          // a huge value down to one that seems to fit.
          const uint64_t n = little_endian(as_bytes(length));
          if (n > in_.size() - pos_ || !take(static_cast<size_t>(n), arg)) return std::move(found_);
          break;
        }
        case Arg::kLine:
          if (!line(arg)) return std::move(found_);
          break;
        case Arg::kTwoLines:
          // Both lines must be complete before the module counts; the second is read only to move
          // past it.
          if (!line(arg) || !line(second)) return std::move(found_);
          add(arg);
          break;
      }
      step(op, arg);
    }
    return std::move(found_);
  }

 private:
  // Both slots are known only when the last two opcodes that touched the stack put known strings
  // there. For "os", MEMOIZE, "getcwd", STACK_GLOBAL, the slots hold "os" and "getcwd", and "os"
  // is added. An opcode whose effect is not modelled makes the top unknown, so a doubtful name is
  // left out rather than guessed.
  void step(uint8_t op, std::string_view arg) {
    if (keeps_stack(op)) {
      if (is_memo_put(op)) put(op, arg);
      return;
    }
    if (is_unicode_push(op)) return push(arg);
    if (is_memo_get(op)) return push(get(op, arg));
    if (op == 0x93 && below_top_ && top_) add(*below_top_);  // STACK_GLOBAL
    // Anything else pushes something that is not a known string, or pops.
    push(std::nullopt);
  }

  void push(std::optional<std::string_view> item) {
    below_top_ = top_;
    top_ = item;
  }

  void put(uint8_t op, std::string_view arg) {
    std::optional<uint64_t> index;
    if (op == 0x94) {
      // Counts each MEMOIZE, even when the top is no known string. The size of memo_ could not
      // serve as the index, because memo_ holds strings only.
      index = next_memo_++;
    } else if (op == 'p') {
      index = decimal(arg);
    } else {
      index = little_endian(as_bytes(arg));
    }
    if (!index) return;
    if (!top_) {
      // The index now stands for something unknown, so a string stored there earlier must not be
      // returned by a later get.
      memo_.erase(*index);
    } else if (memo_.size() < kMaxMemoStrings || memo_.contains(*index)) {
      memo_.insert_or_assign(*index, *top_);
    }
  }

  std::optional<std::string_view> get(uint8_t op, std::string_view arg) const {
    const std::optional<uint64_t> index = op == 'g' ? decimal(arg) : std::optional(little_endian(as_bytes(arg)));
    if (!index) return std::nullopt;
    auto it = memo_.find(*index);
    return it == memo_.end() ? std::nullopt : std::optional(it->second);
  }

  // The linear search keeps the order of first appearance without a second container.
  void add(std::string_view module) {
    if (module.empty()) return;
    if (std::find(found_.begin(), found_.end(), module) == found_.end()) found_.emplace_back(module);
  }

  // pos_ never exceeds the input size, so the subtraction cannot wrap. On failure neither pos_ nor
  // `out` changes.
  bool take(size_t n, std::string_view& out) {
    if (n > in_.size() - pos_) return false;
    out = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }

  // `out` excludes the newline, while pos_ moves past it. A last line without a newline counts as
  // cut off and fails.
  bool line(std::string_view& out) {
    const auto* begin = in_.data() + pos_;
    const auto* end = std::find(begin, in_.data() + in_.size(), static_cast<uint8_t>('\n'));
    if (end == in_.data() + in_.size()) return false;
    out = std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    pos_ += out.size() + 1;
    return true;
  }

  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  // Empty means unknown, which covers both a value that is not a string and an empty stack.
  std::optional<std::string_view> top_, below_top_;
  boost::unordered_flat_map<uint64_t, std::string_view> memo_;
  uint64_t next_memo_ = 0;
  std::vector<std::string> found_;
};

}  // namespace

std::vector<std::string> referenced_modules(std::span<const uint8_t> pickle) { return Scan(pickle).run(); }

}  // namespace lorvik::pickle_scan
