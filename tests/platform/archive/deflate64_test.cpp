/*
 * Tests inflate64 on hand-built Deflate64 streams. BitWriter packs bits in deflate's order, and
 * stored() and fixed_symbol() build blocks from it. decode() feeds the bytes through a ByteSource
 * in short reads and collects the output through a ByteSink. The cases cover the length and
 * distance codes only Deflate64 has, damaged streams with their exact error texts, and source or
 * sink errors passing out of inflate64 unchanged.
 */
#include "platform/archive/deflate64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::platform::archive {
namespace {

// Writes a deflate bit stream: plain values least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
 public:
  // Plain values go out low bit first: bits(6, 3) emits 0, 1, 1.
  void bits(std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) put((value >> i) & 1);
  }
  // Huffman codes go out high bit first: code(6, 3) emits 1, 1, 0, the reverse of bits(6, 3).
  void code(std::uint32_t code, int n) {
    for (int i = n - 1; i >= 0; --i) put((code >> i) & 1);
  }
  // A symbol of the fixed literal/length code.
  void fixed_symbol(int sym) {
    // Each symbol range maps onto its fixed code by an offset. 'a' (97) becomes 0x30 + 97 = 0x91
    // in 8 bits, and end-of-block 256 becomes 0 in 7 bits. Length code 285 becomes 0xc0 + 5 = 0xc5
    // in 8 bits.
    if (sym < 144) {
      code(0x30 + sym, 8);
    } else if (sym < 256) {
      code(0x190 + sym - 144, 9);
    } else if (sym < 280) {
      code(sym - 256, 7);
    } else {
      code(0xc0 + sym - 280, 8);
    }
  }
  // Pads with zero bits up to the next byte boundary; when already on one it writes nothing.
  void align() {
    while (nbits_ != 0) put(0);
  }
  void byte(std::uint8_t b) { bits(b, 8); }
  const std::vector<std::uint8_t>& bytes() const { return out_; }

 private:
  // A new zero byte is started whenever the previous one is full. nbits_ wraps from 7 back to 0,
  // so it always gives the next bit's position within out_.back().
  void put(std::uint32_t bit) {
    if (nbits_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(bit << nbits_);
    nbits_ = (nbits_ + 1) & 7;
  }
  std::vector<std::uint8_t> out_;
  int nbits_ = 0;
};

// A stored block of `data`.
void stored(BitWriter& w, const std::string& data, bool last) {
  // Block header: the final-block flag, then block type 0 in two bits, then padding to a byte
  // boundary.
  w.bits(last ? 1 : 0, 1);
  w.bits(0, 2);
  w.align();
  // LEN, then its one's complement NLEN, 16 bits each; for "abc" these are 3 and 0xfffc. Only the
  // low 16 bits of the size are written, so data must hold at most 65535 bytes.
  w.bits(static_cast<std::uint32_t>(data.size()), 16);
  w.bits(static_cast<std::uint32_t>(~data.size() & 0xffff), 16);
  for (char c : data) w.byte(static_cast<std::uint8_t>(c));
}

core::Result<std::uint64_t> decode(const std::vector<std::uint8_t>& in, std::string& out,
                                   std::size_t chunk = 7) {
  std::size_t pos = 0;
  // Hands out at most `chunk` bytes per call (7 by default), so the decoder must keep its state
  // across many short reads. Once pos reaches the end of the input it returns 0.
  ByteSource source = [&](std::uint8_t* data, std::size_t size) -> core::Result<std::size_t> {
    const std::size_t n = std::min({size, chunk, in.size() - pos});
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), n, data);
    pos += n;
    return n;
  };
  ByteSink sink = [&](const std::uint8_t* data, std::size_t size) -> core::Status {
    out.append(reinterpret_cast<const char*>(data), size);
    return {};
  };
  // The callers expect the result to equal the number of bytes written to the sink.
  return inflate64(source, sink);
}

// Deterministic pseudo-random bytes: each step advances a linear congruential sequence from a
// fixed seed and keeps its top byte, so every run builds the same history.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The codes that only Deflate64 has, in fixed-code blocks: length code 285 (3 plus 16 extra bits)
// and distance codes 30 and 31 (32769 and 49153 plus 14 extra bits).
TEST(Deflate64Test, DecodesTheLongLengthAndDistanceCodes) {
  const std::string head = pattern(60000);
  struct Case {
    const char* label;
    int length_extra;  // extra bits of length code 285
    int dist_code;
    std::uint32_t dist_extra;
  } cases[] = {
      {"length 3", 0, 0, 0},
      {"length 65538 at distance 1", 65535, 0, 0},
      {"length 1000 at distance 32769", 997, 30, 0},
      {"length 1000 at distance 49153 + 5000", 997, 31, 5000},
      {"length 70 at distance 49153 + 10846 (the whole window, 60000 back)", 67, 31, 10846},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BitWriter w;
    // Two stored blocks of 30000 bytes put the 60000-byte head into the decoder's history before
    // the fixed-code block refers back into it.
    stored(w, head.substr(0, 30000), false);
    stored(w, head.substr(30000), false);
    w.bits(1, 1);  // last block
    w.bits(1, 2);  // fixed codes
    w.fixed_symbol(285);
    // Length code 285 carries 16 extra bits here and means 3 plus their value, so 65535 gives
    // length 65538.
    w.bits(static_cast<std::uint32_t>(c.length_extra), 16);
    w.code(static_cast<std::uint32_t>(c.dist_code), 5);
    // Distance code 0 is distance 1 with no extra bits; codes 30 and 31 are followed by 14 extra
    // bits.
    w.bits(c.dist_extra, c.dist_code >= 30 ? 14 : 0);
    w.fixed_symbol('!');
    w.fixed_symbol(256);
    w.align();

    // For the fourth case: 49153 + 5000 = 54153 bytes back.
    std::size_t dist = c.dist_code == 0 ? 1 : (c.dist_code == 30 ? 32769 : 49153) + c.dist_extra;
    std::string expected = head;
    // Copies one byte at a time from the growing string, so an overlapping copy repeats itself: at
    // distance 1 the last head byte is repeated 65538 times.
    for (int i = 0; i < 3 + c.length_extra; ++i) expected += expected[expected.size() - dist];
    expected += '!';

    std::string out;
    auto r = decode(w.bytes(), out);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, expected.size());
    // Compared as a bool, so a failure does not print both long strings.
    EXPECT_TRUE(out == expected);
  }
}

TEST(Deflate64Test, RefusesDamagedStreams) {
  // One literal, then length code 257 (length 3) at distance 2, although only one byte of output
  // exists.
  BitWriter far;  // a distance before the start of the output
  far.bits(1, 1);
  far.bits(1, 2);
  far.fixed_symbol('a');
  far.fixed_symbol(257);
  far.code(1, 5);  // distance 2
  far.fixed_symbol(256);
  BitWriter bad_type;
  bad_type.bits(1, 1);
  // Block type 3 is reserved.
  bad_type.bits(3, 2);
  BitWriter bad_stored;
  bad_stored.bits(1, 1);
  bad_stored.bits(0, 2);
  bad_stored.align();
  bad_stored.bits(5, 16);
  // NLEN equals LEN instead of being its complement.
  bad_stored.bits(5, 16);
  BitWriter unfinished;  // a block that never ends
  unfinished.bits(1, 1);
  unfinished.bits(1, 2);
  unfinished.fixed_symbol('a');
  BitWriter not_last;  // the input ends before a final block
  stored(not_last, "abc", false);

  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "invalid Deflate64 data: unexpected end of data"},
      {"distance too far", far.bytes(), "invalid Deflate64 data: distance too far back"},
      {"block type 3", bad_type.bytes(), "invalid Deflate64 data: invalid block type"},
      {"stored length", bad_stored.bytes(),
       "invalid Deflate64 data: stored block length does not match"},
      {"unfinished block", unfinished.bytes(), "invalid Deflate64 data: unexpected end of data"},
      {"no final block", not_last.bytes(), "invalid Deflate64 data: unexpected end of data"},
      // Dynamic block whose code-length code is incomplete (eleven lengths of 7 bits).
      {"bad dynamic header",
       {0x05, 0xe0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "invalid Deflate64 data: incomplete code lengths"},
  };
  // Each stream goes through decode() in 7-byte reads and must fail with exactly its text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    auto r = decode(c.bytes, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(Deflate64Test, SinkAndSourceErrorsEndTheRun) {
  BitWriter w;
  stored(w, "abc", true);
  // A source that fails on its first read; its error text must come back from inflate64 unchanged.
  ByteSource broken_source = [](std::uint8_t*, std::size_t) -> core::Result<std::size_t> {
    return core::fail("read failed");
  };
  ByteSink sink = [](const std::uint8_t*, std::size_t) -> core::Status { return {}; };
  auto r = inflate64(broken_source, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "read failed");

  std::size_t pos = 0;
  const auto bytes = w.bytes();
  // This source hands over as much as is asked for at once, so only the sink can fail here.
  ByteSource source = [&](std::uint8_t* data, std::size_t size) -> core::Result<std::size_t> {
    const std::size_t n = std::min(size, bytes.size() - pos);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, data);
    pos += n;
    return n;
  };
  ByteSink full = [](const std::uint8_t*, std::size_t) -> core::Status {
    return core::fail("disk full");
  };
  r = inflate64(source, full);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "disk full");
}

}  // namespace
}  // namespace quarn::platform::archive
