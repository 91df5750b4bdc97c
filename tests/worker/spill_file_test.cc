// The spill file: its byte layout, reading back, and malformed files.
#include "worker/spill/spill_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "comm/compression.h"
#include "core/util/env.h"
#include "spill_fixture.h"

namespace lorvik::worker {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::to_bytes;
using testing::write_file;

// Writes the low byte first whatever the host's byte order: le64(14) is 0x0E followed by seven
// zero bytes.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string as_string(const comm::ByteBuffer& b) { return std::string(b.view()); }

// A file built by hand, the way the format describes it.
std::string file_of(std::string_view header, const std::vector<std::string>& frames) {
  // Three parts in order: header length and header, frame count, then each frame behind its own
  // length. With no frames the count is still written, so file_of("abc", {}) is 8 + 3 + 8 = 19
  // bytes.
  std::string out = le64(header.size()) + std::string(header) + le64(frames.size());
  for (const auto& f : frames) out += le64(f.size()) + f;
  return out;
}

// The container puts a header in front of the unchanged data: the 12 bytes of "buffer bytes"
// become a 40-byte frame, a size the truncated case below depends on.
std::string raw_container(std::string_view data) { return as_string(comm::raw(comm::as_bytes(data))); }

// Each frame gets its own copy of the bytes, so the strings passed in may be temporaries and the
// caller can still compare against them after the write.
std::vector<SpillFrame> containers(const std::vector<std::string>& frames) {
  std::vector<SpillFrame> out;
  for (const auto& f : frames) out.emplace_back(comm::ByteBuffer::copy_of(comm::as_bytes(f)));
  return out;
}

TEST(SpillFileTest, LayoutIsLengthPrefixedHeaderThenCountedFrames) {
  ScratchDir dir;
  const std::string path = dir.file("k_1.spill");
  const std::vector<std::string> frames = {
      raw_container("first buffer"),
      as_string(comm::compress_parallel(comm::as_bytes(std::string(5000, 'z'))))};
  auto written = write_spill_file_blocking(path, to_bytes("pickled-header"), containers(frames));
  ASSERT_TRUE(written.ok()) << written.error().message;
  // Comparing with the hand-built file pins the bytes on disk. A round trip alone would also pass
  // if writer and reader changed the format together.
  EXPECT_EQ(read_file(path), file_of("pickled-header", frames));
  // Spilled values are nobody else's business.
  EXPECT_EQ(testing::file_mode(path), 0600u);

  auto back = read_file_only_blocking(path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->header, to_bytes("pickled-header"));
  EXPECT_EQ(back->file_length, read_file(path).size());
  // Header length field, the 14 header bytes, frame count, then the first frame's length field:
  // the first frame starts at byte 38. A FrameRef points at the frame's own bytes, past its
  // length, so the second one starts 8 bytes after the end of the first.
  const uint64_t first = 8 + 14 + 8 + 8;
  EXPECT_EQ(back->frames, (std::vector<FrameRef>{{first, frames[0].size()},
                                                 {first + frames[0].size() + 8, frames[1].size()}}));

  auto value = read_spill_file_blocking(path);
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(value->value.header, to_bytes("pickled-header"));
  // The full reader hands back unpacked buffers in file order, whether the frame was stored raw or
  // compressed, while the refs checked above still cover the packed containers.
  EXPECT_EQ(value->value.buffers, (std::vector<Bytes>{to_bytes("first buffer"), Bytes(5000, 'z')}));
  EXPECT_TRUE(value->value.zero_copy_buffers.empty());
}

// A buffer stored raw is written from its own memory after its raw header:
// the file holds the same bytes as with the whole container.
TEST(SpillFileTest, RawFrameFromItsOwnBufferIsTheWholeContainer) {
  ScratchDir dir;
  const std::string data = "bytes that stay where they are";
  auto keep = std::make_shared<std::string>(data);
  std::vector<SpillFrame> frames;
  frames.emplace_back(comm::raw_header(comm::as_bytes(*keep)), comm::as_bytes(*keep), keep);
  // Drops the test's own reference before the write. From here the string lives on through the
  // reference given to the frame, and without that one the frame's span would dangle.
  keep.reset();
  const std::string path = dir.file("k.spill");
  ASSERT_TRUE(write_spill_file_blocking(path, to_bytes("h"), std::move(frames)).ok());
  EXPECT_EQ(read_file(path), file_of("h", {raw_container(data)}));
}

TEST(SpillFileTest, ValueWithoutBuffersOrHeader) {
  ScratchDir dir;
  for (std::string header : {"h", ""}) {
    const std::string path = dir.file("empty.spill");
    ASSERT_TRUE(write_spill_file_blocking(path, to_bytes(header), {}).ok());
    // The two 8-byte fields, header length and frame count, are present even when both are zero:
    // 17 bytes for "h", 16 for the empty header. The second round also writes over the longer file
    // left by the first.
    EXPECT_EQ(read_file(path).size(), 16 + header.size());
    auto value = read_spill_file_blocking(path);
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(value->value.header, to_bytes(header));
    EXPECT_TRUE(value->value.buffers.empty());
  }
}

TEST(SpillFileTest, RewriteReplacesAndMissingDirectoryIsNotCreated) {
  ScratchDir dir;
  const std::string path = dir.file("k.spill");
  // Much longer than the 19 bytes that replace it, so a write that did not cut off the old content
  // would leave x's behind and fail the comparison.
  write_file(path, std::string(1000, 'x'));
  ASSERT_TRUE(write_spill_file_blocking(path, to_bytes("abc"), {}).ok());
  EXPECT_EQ(read_file(path), file_of("abc", {}));

  const std::string gone = dir.file("gone");
  auto failed = write_spill_file_blocking(gone + "/k.spill", to_bytes("abc"), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
  // The failed write must not have made the parent directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(gone));

  auto missing = read_file_only_blocking(dir.file("never-written.spill"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// A spill path that is a symlink is neither written through nor read through.
TEST(SpillFileTest, SymlinksAreNeverFollowed) {
  ScratchDir dir;
  const std::string victim = dir.file("victim");
  write_file(victim, "precious");
  const std::string link = dir.file("k.spill");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto written = write_spill_file_blocking(link, to_bytes("abc"), {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, static_cast<int>(SpillIoErrc::kOs));
  // The target exists and is writable, so a write that followed the link would have changed it.
  // The unchanged content shows that the refusal came before any byte was written.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(read_file_only_blocking(link).ok());
  EXPECT_FALSE(read_spill_file_blocking(link).ok());
}

// Peers and clients read spill files while spills and unspills hold the disk.
TEST(SpillFileTest, ReadSpillFileDoesNotWaitForTheDisk) {
  ScratchDir dir;
  const std::string path = dir.file("k.spill");
  ASSERT_TRUE(write_spill_file_blocking(path, to_bytes("abc"), containers({raw_container("v")})).ok());
  // Locked after the file is written and held to the end of the test. The read runs on this same
  // thread, so nothing could release the mutex for a reader that waited on it: such a reader would
  // hang here.
  std::lock_guard held(disk_mutex());
  auto value = read_spill_file_blocking(path);
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(value->value.buffers, std::vector<Bytes>{to_bytes("v")});
}

// One malformed file and the error it must give. Every row fills exactly one of the two error
// texts, and which one is filled decides the branch the test takes.
struct MalformedCase {
  const char* name;
  std::string bytes;
  // Expected in the error of both readers; empty when the layout is sound
  // and only decompression (read_spill_file) fails.
  std::string layout_error;
  // Looked at only when layout_error is empty, and matched against the full reader's message.
  std::string decompress_error;
};

// Keeps the length, so the layout stays sound and the damage shows up only in the checksum. XOR
// with a nonzero value always changes the byte. The string must not be empty, as back() needs a
// last character.
std::string flip_last(std::string s) {
  s.back() = static_cast<char>(s.back() ^ 0x55);
  return s;
}

// 18446744073709551615, the largest length the field can hold. Adding 8 to it wraps round to 7, so
// a bounds check that adds before comparing would accept it; the cases using it need a check that
// cannot overflow.
const uint64_t kMax = ~uint64_t{0};

// The expected texts carry sizes worked out from the bytes of each row, so change both together.
// The count of 3 in FewerFramesThanCounted passes the count check, since 48 bytes follow it, and
// the error comes at the second frame. TruncatedLastFrame keeps 62 bytes: 25 up to the frame, then
// 37 of its 40.
std::vector<MalformedCase> malformed_cases() {
  const std::string frame = raw_container("buffer bytes");
  return {
      {"Empty", "", "the file is 0 bytes", ""},
      {"SevenBytes", std::string(7, '\0'), "the file is 7 bytes", ""},
      {"HeaderPastEnd", le64(100) + std::string(12, 'h'),
       "header length 100 runs past the end of the 20-byte file", ""},
      {"HeaderLengthNearTwoToThe64", le64(kMax) + std::string(30, 'h'), "header length 18446744073709551615",
       ""},
      {"NoFrameCount", le64(4) + "abcd", "no frame count after the 4-byte header", ""},
      // A count read off disk never sizes anything before it is checked.
      {"AbsurdFrameCount", le64(0) + le64(uint64_t{1} << 63) + le64(4) + "abcd",
       "frame count 9223372036854775808 cannot fit in the 12 bytes", ""},
      {"FewerFramesThanCounted", le64(0) + le64(3) + le64(frame.size()) + frame,
       "frame 2 of 3: its length field runs past the end of the file", ""},
      {"FrameLengthPastEnd", le64(0) + le64(1) + le64(1000) + "0123456789",
       "frame 1 of 1: length 1000 runs past the end of the file (10 bytes left)", ""},
      {"FrameLengthNearTwoToThe64", le64(0) + le64(1) + le64(kMax) + "0123456789",
       "length 18446744073709551615", ""},
      {"TruncatedLastFrame", file_of("h", {frame}).substr(0, 8 + 1 + 8 + 8 + frame.size() - 3),
       "frame 1 of 1: length 40 runs past the end of the file (37 bytes left)", ""},
      {"BadChecksum", file_of("h", {flip_last(frame)}), "", "raw checksum mismatch"},
      {"NotAContainer", file_of("h", {"\xff\xff\xff\xff garbage"}), "", "invalid compressed data"},
  };
}

class MalformedSpillFileTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSpillFileTest, IsAnErrorNamingTheFile) {
  const MalformedCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("key-1_7.spill");
  write_file(path, c.bytes);
  auto only = read_file_only_blocking(path);
  auto full = read_spill_file_blocking(path);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, static_cast<int>(SpillIoErrc::kInvalidData));
  EXPECT_NE(full.error().message.find(path), std::string::npos) << full.error().message;
  if (!c.layout_error.empty()) {
    ASSERT_FALSE(only.ok());
    EXPECT_EQ(only.error().code, static_cast<int>(SpillIoErrc::kInvalidData));
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix and the quoted path.
    EXPECT_EQ(only.error().message.rfind(str_cat("invalid spill file \"", path, "\": "), 0), 0u)
        << only.error().message;
    for (const auto& message : {only.error().message, full.error().message}) {
      EXPECT_NE(message.find(c.layout_error), std::string::npos) << message;
    }
  } else {
    // The layout-only reader must accept these files, because it does not look inside the
    // containers.
    ASSERT_TRUE(only.ok()) << only.error().message;
    EXPECT_NE(full.error().message.find(c.decompress_error), std::string::npos) << full.error().message;
    // Unpacking the frames the layout reader returned fails with the same code, which places the
    // error in the decompression step.
    auto frames = decompress_frames(only->data.span(), only->frames);
    ASSERT_FALSE(frames.ok());
    EXPECT_EQ(frames.error().code, static_cast<int>(SpillIoErrc::kInvalidData));
  }
}

// The row's name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedSpillFileTest, ::testing::ValuesIn(malformed_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a file shown gone or damaged has lost its value; the reader's own
// failures (here injected through the read seam) leave the file to a later read.
TEST(SpillFileTest, AFailedReadSaysWhetherTheFileIsLost) {
  ScratchDir dir;
  auto gone = read_spill_file_blocking(dir.file("gone.spill"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, static_cast<int>(SpillIoErrc::kNotFound));
  EXPECT_EQ(gone.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(spill_file_lost(gone.error()));
  const std::string path = dir.file("k.spill");
  write_file(path, "short");
  // Five bytes cannot hold the 8-byte header length, so this is damage in the file itself and
  // counts as lost.
  auto malformed = read_file_only_blocking(path);
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(spill_file_lost(malformed.error()));
  EXPECT_TRUE(spill_file_lost(Error(SpillIoErrc::kShortFile, "failed to fill whole buffer")));

  write_file(path, file_of("h", {raw_container("v")}));
  // Returning nullopt lets the read go ahead, so the fault hits this one path. The lambda holds
  // path by reference and must be removed before path goes out of scope.
  set_spill_read_fault([&](const std::string& p) -> std::optional<Error> {
    if (p != path) return std::nullopt;
    return Error(SpillIoErrc::kOs, "Too many open files (os error 24)");
  });
  auto refused = read_spill_file_blocking(path);
  auto refused_only = read_file_only_blocking(path);
  // Cleared before the assertions: a failing ASSERT returns from the test at once and would leave
  // the fault installed for later tests, with a dangling reference to path.
  set_spill_read_fault({});
  ASSERT_FALSE(refused.ok());
  ASSERT_FALSE(refused_only.ok());
  for (const auto* r : {&refused.error(), &refused_only.error()}) {
    EXPECT_EQ(r->message, "Too many open files (os error 24)");
    EXPECT_FALSE(spill_file_lost(*r));
  }
  EXPECT_FALSE(spill_file_lost(Error(SpillIoErrc::kJobFailed, "spawn_blocking failed: cancelled")));
  // The seam gone, the same file reads.
  auto value = read_spill_file_blocking(path);
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(value->value.buffers, std::vector<Bytes>{to_bytes("v")});
}

TEST(SpillFileTest, BytesAfterTheLastFrameAreIgnored) {
  ScratchDir dir;
  const std::string path = dir.file("k.spill");
  // The count says one frame, so reading stops after it and the 13 extra bytes are not taken for
  // another frame's length.
  write_file(path, file_of("h", {raw_container("v")}) + "trailing junk");
  auto value = read_spill_file_blocking(path);
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(value->value.buffers, std::vector<Bytes>{to_bytes("v")});
}

}  // namespace
}  // namespace lorvik::worker
