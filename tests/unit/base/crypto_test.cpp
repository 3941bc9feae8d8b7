// Known answers for the digests, the random source and the comparison of secrets. Each system has
// its own implementation (OpenSSL on Linux, CommonCrypto and libSystem on macOS): the same answers
// check both.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "base/random.hpp"
#include "base/secure_compare.hpp"
#include "base/sha256.hpp"

namespace {

std::string bytes(std::size_t n, unsigned char b) { return std::string(n, static_cast<char>(b)); }

std::string counting(unsigned char from, unsigned char to) {
  std::string out;
  for (unsigned c = from; c <= to; c++) out.push_back(static_cast<char>(c));
  return out;
}

struct DigestCase {
  const char* name;
  std::string data;
  const char* digest;
};

// FIPS 180-2's examples, and the lengths around where the padding takes a second block.
const DigestCase kSha256Cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"56 bytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"112 bytes",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswersAtOnceAndInPieces) {
  for (const auto& c : kSha256Cases) {
    EXPECT_EQ(stv::sha256Hex(c.data), c.digest) << c.name;
    // Pieces of 0 to 199 bytes in turn, which cross the 64-byte blocks at many offsets.
    stv::Sha256 h;
    std::string_view rest = c.data;
    for (std::size_t n = 0; !rest.empty(); n = (n + 1) % 200) {
      const std::size_t take = std::min(n, rest.size());
      h.add(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    EXPECT_EQ(h.hex(), c.digest) << c.name << " in pieces";
  }
}

TEST(HmacSha256, KnownAnswers) {
  // RFC 4231's test cases 1-4, 6 and 7 (5 is a truncated output), then the lengths of key either
  // side of a block, where a longer key is replaced by its digest (worked out with Python's hmac).
  const struct {
    const char* name;
    std::string key, data;
    const char* mac;
  } cases[] = {
      {"RFC 4231 case 1", bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 3", bytes(20, 0xaa), bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 case 4", counting(0x01, 0x19), bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 case 6", bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 case 7", bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"key of one block", std::string(64, 'k'), "exactly a block",
       "da2e6441314f55fc43fd28ce5c5d362f9a03f721c9fbb5b88657c80c8f0dbb76"},
      {"key a byte over a block", std::string(65, 'k'), "exactly a block",
       "30a6f6a17d9e1d7b33f56614cbb7180f84a561c5a721e8ac96bae67854694892"},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::hmacSha256Hex(c.key, c.data), c.mac) << c.name;
}

TEST(RandomBytes, HexOfTheRightLengthThatDiffersEachTime) {
  for (std::size_t n : {0u, 1u, 6u, 32u}) {
    const std::string hex = stv::randomHex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) seen.insert(stv::randomHex(16));
  EXPECT_EQ(seen.size(), 100u);
  // Every digit turns up among 8,192 (that one is missing has odds below 1 in 10^228).
  const std::string many = stv::randomHex(4096);
  for (char d : std::string_view("0123456789abcdef")) EXPECT_NE(many.find(d), std::string::npos) << d;
}

TEST(RandomBytes, FillsExactlyTheBytesAsked) {
  std::array<unsigned char, 96> buf{};
  buf.fill(0x5a);
  stv::randomBytes(buf.data() + 32, 32);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 32, [](unsigned char b) { return b == 0x5a; }));
  EXPECT_TRUE(std::all_of(buf.begin() + 64, buf.end(), [](unsigned char b) { return b == 0x5a; }));
  // 32 bytes left as they were: odds of 1 in 2^256.
  EXPECT_FALSE(std::all_of(buf.begin() + 32, buf.begin() + 64, [](unsigned char b) { return b == 0x5a; }));
}

TEST(ConstantTimeEqual, SameBytesOnly) {
  using namespace std::string_literals;
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"a\0b"s, "a\0b"s, true},
      {"a\0b"s, "a\0c"s, false},  // past a zero byte: no C-string comparison
      {"token", "tokem", false},
      {"token", "Token", false},
      {"token", "token2", false},
      {"token2", "token", false},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
