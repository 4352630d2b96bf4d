#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvix::platform {
namespace sha256_test {
namespace {

TEST(Sha256, KnownDigestsInLowerCaseHex) {
  const struct {
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.bytes), c.hex) << c.bytes.size() << " bytes";
}

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndFinishStartsAfresh) {
  Sha256Hasher hasher;
  hasher.update("ab");
  hasher.update("");
  hasher.update("c");
  EXPECT_EQ(to_hex(hasher.finish()), sha256_hex("abc"));
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), sha256("abc"));
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes.data()), size};
}

// The buffer is filled stretch by stretch, each announced once written; the digest is that of the
// complete bytes however they were announced, and of nothing when nothing was.
TEST(BackgroundSha256, GivesTheDigestOfTheCompleteBytesHoweverTheyArrive) {
  std::vector<std::uint8_t> buffer(3'000'001);
  const std::vector<std::vector<std::size_t>> announcements = {
      {}, {0}, {3'000'001}, {1, 1, 64, 65, 1'000'000, 3'000'001}, {17, 2'999'999}};
  for (const auto& steps : announcements) {
    BackgroundSha256 hasher(buffer.data());
    std::size_t written = 0;
    for (const std::size_t complete : steps) {
      for (; written < complete; ++written) buffer[written] = static_cast<std::uint8_t>(written * 31 + steps.size());
      hasher.extend(complete);
    }
    const std::size_t complete = steps.empty() ? 0 : steps.back();
    EXPECT_EQ(hasher.finish(), sha256(text_of(buffer, complete))) << steps.size() << " steps";
  }
}

// A hasher dropped before it finished, or before its bytes were hashed, stops its thread and touches
// the buffer no more (the sanitizer would see a read of the freed buffer).
TEST(BackgroundSha256, DroppedBeforeFinishingStopsItsThread) {
  for (const std::size_t complete : {std::size_t{0}, std::size_t{1}, std::size_t{5'000'000}}) {
    auto buffer = std::make_unique<std::vector<std::uint8_t>>(5'000'000, std::uint8_t{7});
    {
      BackgroundSha256 hasher(buffer->data());
      hasher.extend(complete);
    }
    buffer.reset();
  }
}

}  // namespace
}  // namespace sha256_test
}  // namespace tarvix::platform
