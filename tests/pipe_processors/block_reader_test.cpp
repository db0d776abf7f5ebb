// BlockReader on a real pipe whose writer is the reader's own waiting hook:
// each time the reader would block, the next chunk of a live source arrives,
// so every read system call returns exactly one chunk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

#include "pipe_processors/block_reader.h"

namespace pipe_test {
namespace {

using vornix::BlockReader;

constexpr std::size_t kBlock = 512;

// The live source of the current test: its chunks and the pipe's write end.
struct Source {
  std::vector<std::size_t> chunks;
  std::size_t nextChunk = 0;
  std::size_t written = 0;  // bytes so far; byte i holds i % 251
  int writeFd = -1;
  int waits = 0;
  bool refuse = false;  // the hook fails instead of feeding
};
Source source;

bool feedNextChunk() {
  ++source.waits;
  if (source.refuse) return false;
  if (source.nextChunk == source.chunks.size()) {
    if (source.writeFd >= 0) ::close(std::exchange(source.writeFd, -1));  // end of input
    return true;
  }
  std::vector<std::byte> chunk(source.chunks[source.nextChunk++]);
  for (std::byte& byte : chunk) byte = static_cast<std::byte>(source.written++ % 251);
  EXPECT_EQ(::write(source.writeFd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  return true;
}

class BlockReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    source = Source{};
    source.writeFd = fds[1];
  }
  void TearDown() override {
    ::close(readFd_);
    if (source.writeFd >= 0) ::close(source.writeFd);
  }

  int readFd_ = -1;
};

struct ChunkCase {
  const char* name;
  std::size_t bufferBytes;
  std::vector<std::size_t> chunks;
};

void PrintTo(const ChunkCase& chunks, std::ostream* out) { *out << chunks.name; }

class BlockReaderChunkTest : public BlockReaderTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(BlockReaderChunkTest, WholeBlocksInOrderThenThePartialBlockIsDropped) {
  const ChunkCase chunks = GetParam();
  source.chunks = chunks.chunks;
  std::vector<std::byte> buffer(chunks.bufferBytes);
  BlockReader reader(readFd_, buffer, feedNextChunk);
  const std::size_t total = std::accumulate(chunks.chunks.begin(), chunks.chunks.end(), std::size_t{0});
  std::byte block[kBlock];
  for (std::size_t index = 0; index < total / kBlock; ++index) {
    SCOPED_TRACE("block " + std::to_string(index));
    ASSERT_EQ(reader.read(block), BlockReader::Result::Block);
    for (std::size_t i = 0; i < kBlock; ++i) {
      ASSERT_EQ(block[i], static_cast<std::byte>((index * kBlock + i) % 251)) << "byte " << i;
    }
  }
  EXPECT_EQ(reader.read(block), BlockReader::Result::InputStopped);
  // One wait per chunk and one for the end: no read ever waited while
  // holding back a whole block.
  EXPECT_EQ(source.waits, static_cast<int>(chunks.chunks.size()) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BlockReaderChunkTest,
    ::testing::Values(ChunkCase{"Empty", 4096, {}}, ChunkCase{"ShortOfOneBlock", 4096, {511}},
                      ChunkCase{"OneBlock", 4096, {512}}, ChunkCase{"BlockInTwoReads", 4096, {300, 212}},
                      ChunkCase{"SingleBytesThenTheRest", 4096, {1, 1, 510, 512}},
                      // 7.5 blocks, as 10 ms of 48 kHz audio: halves carry over.
                      ChunkCase{"TenMillisecondWrites", 4096, {3840, 3840, 3840}},
                      // The leftover moves to the front of a buffer that is
                      // not a whole number of blocks.
                      ChunkCase{"SmallBufferCarriesLeftovers", 700, {700, 700, 700, 60}},
                      ChunkCase{"ManyBlocksInOneRead", 64 * 1024, {40 * 512 + 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockReaderTest, BlocksAlreadyBufferedOrReadyNeedNoWait) {
  std::vector<std::byte> buffer(4096);
  BlockReader reader(readFd_, buffer, feedNextChunk);
  std::vector<std::byte> ready(3 * kBlock, std::byte{1});
  ASSERT_EQ(::write(source.writeFd, ready.data(), ready.size()), static_cast<ssize_t>(ready.size()));
  std::byte block[kBlock];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.read(block), BlockReader::Result::Block);
  EXPECT_EQ(source.waits, 0);
}

TEST_F(BlockReaderTest, AFailingHookEndsTheReadAndKeepsWhatIsBuffered) {
  std::vector<std::byte> buffer(4096);
  BlockReader reader(readFd_, buffer, feedNextChunk);
  std::vector<std::byte> part(300, std::byte{7});
  ASSERT_EQ(::write(source.writeFd, part.data(), part.size()), 300);
  source.refuse = true;
  std::byte block[kBlock];
  EXPECT_EQ(reader.read(block), BlockReader::Result::HookFailed);
  EXPECT_EQ(source.waits, 1);
  // The 300 bytes stay and the next read completes them.
  source.refuse = false;
  std::vector<std::byte> rest(212, std::byte{7});
  ASSERT_EQ(::write(source.writeFd, rest.data(), rest.size()), 212);
  ASSERT_EQ(reader.read(block), BlockReader::Result::Block);
  for (std::byte byte : block) ASSERT_EQ(byte, std::byte{7});
}

}  // namespace
}  // namespace pipe_test
