/*
 * Decodes one Deflate64 stream from a pull-style source into a push-style sink. Inflater reads
 * compressed bytes into in_ and feeds them least significant bit first into a 64-bit bit buffer.
 * run() reads each block header and hands the block to stored(), fixed() or dynamic(); the last
 * two decode symbols with Huffman tables from build(). Decoded bytes collect in out_, which goes
 * to the sink whenever it fills, keeping the last window for back-references, and once more after
 * the final block.
 */
#include "platform/archive/deflate64.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

namespace quarn::platform::archive {
namespace {

// The longest code length deflate allows; it bounds count[] and the bit-by-bit decode loop.
constexpr int kMaxBits = 15;
// The farthest a distance reaches: kDistBase[31] 49153 plus 14 extra bits of at most 16383 gives
// 65536.
constexpr std::size_t kWindow = std::size_t{1} << 16;
// Decoded bytes collect here and go to the sink in large pieces; the last kWindow bytes stay
// behind after each flush for the back-references.
constexpr std::size_t kOutSize = std::size_t{1} << 18;
constexpr std::size_t kInSize = std::size_t{1} << 16;

// Base lengths of symbols 257..285; the last, 3 with 16 extra bits, is Deflate64's code 285,
// reaching 3 + 65535 = 65538.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic header sends the 19 code-length code lengths.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: how many codes of each length, and the symbols ordered by code.
// Decoding walks the code one bit at a time; a 9-bit table gives the common short codes at once.
struct Huffman {
  // count[len] is the number of symbols with a code of that length; count[0] counts the symbols
  // that have none.
  std::array<std::uint16_t, kMaxBits + 1> count{};
  // 288 is the literal/length alphabet, the largest `n` build() is given.
  std::array<std::uint16_t, 288> symbol{};
  // For each 9-bit input (bits in stream order), symbol << 4 | length, or 0 when the code is
  // longer than 9 bits (or not a code at all).
  static constexpr int kFastBits = 9;
  // An entry is never 0 for a real code, because its low four bits hold a length of at least 1.
  std::array<std::uint16_t, 1 << kFastBits> fast{};
};

// Builds `h` from code lengths. Returns 0 for a complete code, a positive number for an
// incomplete one and -1 for an over-subscribed one.
int build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
  // Every length is zero: the table stays empty and decode() reports any input as an invalid code.
  if (h.count[0] == n) {
    h.fast.fill(0);
    return 0;  // no codes: complete, but decoding anything fails
  }
  // `left` counts the codes still free at each length: it doubles, then loses that length's codes.
  // Lengths {1,1} leave 0 (complete); {1,2} leave 1 at length 2, and the doubling carries that on
  // to length 15 (incomplete).
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return -1;
  }
  std::array<std::uint16_t, kMaxBits + 1> offs{};
  // offs[len] is where symbols of length len start in `symbol`; counts of 1 at length 1 and 2 at
  // length 2 give offs[2] = 1 and offs[3] = 3.
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int i = 0; i < n; ++i) {
    // Symbols of one length keep ascending order, which the canonical code needs.
    if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
  }
  // The fast table: codes are sent most significant bit first, while the bit reader gives the
  // stream's bits least significant first, so each code fills the slots of its reversed bits.
  h.fast.fill(0);
  // `code` is the canonical code at the current length and `index` its symbol; shifting after each
  // length gives the first code of the next length.
  int code = 0;
  int index = 0;
  for (int len = 1; len <= Huffman::kFastBits; ++len) {
    for (int k = 0; k < h.count[len]; ++k) {
      int reversed = 0;
      // For example, code 110 of length 3 becomes 011.
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
      const auto entry = static_cast<std::uint16_t>(h.symbol[index] << 4 | len);
      // Fills every slot whose low `len` bits are the code; a 7-bit code fills 4 of the 512 slots.
      for (int fill = reversed; fill < (1 << Huffman::kFastBits); fill += 1 << len) {
        h.fast[fill] = entry;
      }
      ++code;
      ++index;
    }
    code <<= 1;
  }
  return left;
}

class Inflater {
 public:
  Inflater(const ByteSource& source, const ByteSink& sink)
      : source_(source), sink_(sink), in_(kInSize), out_(kOutSize) {}

  core::Result<std::uint64_t> run() {
    bool last = false;
    while (!last) {
      // Bit 0 marks the final block; the next two bits give the block type.
      auto header = bits(3);
      if (!header) return core::fail(std::move(header).error());
      last = (*header & 1) != 0;
      core::Status st;
      switch (*header >> 1) {
        case 0:
          st = stored();
          break;
        case 1:
          st = fixed();
          break;
        case 2:
          st = dynamic();
          break;
        default:
          return core::fail(invalid("invalid block type"));
      }
      if (!st) return core::fail(std::move(st).error());
    }
    // put() sends bytes only when out_ is full, so whatever the last blocks left behind goes here.
    if (auto st = flush(); !st) return core::fail(std::move(st).error());
    return total_;
  }

 private:
  static core::Error invalid(std::string_view reason) {
    return core::Error(fmt::format("invalid Deflate64 data: {}", reason));
  }

  // Makes at least `need` bits (at most 32) available in bitbuf_.
  core::Status refill(int need) {
    // Only called with need <= 32, so adding a byte never pushes bitcnt_ past 40 of the 64 bits.
    while (bitcnt_ < need) {
      if (in_pos_ == in_len_) {
        auto n = source_(in_.data(), in_.size());
        if (!n) return core::fail(std::move(n).error());
        if (*n == 0) return core::fail(invalid("unexpected end of data"));
        in_pos_ = 0;
        in_len_ = *n;
      }
      // Each new byte goes above the bits held, keeping the stream's bit order.
      bitbuf_ |= static_cast<std::uint64_t>(in_[in_pos_++]) << bitcnt_;
      bitcnt_ += 8;
    }
    return {};
  }

  core::Result<std::uint32_t> bits(int n) {
    if (n == 0) return std::uint32_t{0};
    if (bitcnt_ < n) {
      if (auto st = refill(n); !st) return core::fail(std::move(st).error());
    }
    const auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
    bitbuf_ >>= n;
    bitcnt_ -= n;
    return v;
  }

  // Tops the bit buffer up without failing at the end of the input: the last code of a stream
  // may be shorter than the look-ahead.
  core::Status top_up() {
    // Stops with 57 to 64 bits held; at most 56 bits before a byte is added means it always fits.
    while (bitcnt_ <= 56) {
      if (in_pos_ == in_len_) {
        // Remembers the end so the source is not asked again.
        if (source_done_) return {};
        auto n = source_(in_.data(), in_.size());
        if (!n) return core::fail(std::move(n).error());
        if (*n == 0) {
          source_done_ = true;
          return {};
        }
        in_pos_ = 0;
        in_len_ = *n;
      }
      bitbuf_ |= static_cast<std::uint64_t>(in_[in_pos_++]) << bitcnt_;
      bitcnt_ += 8;
    }
    return {};
  }

  core::Result<int> decode(const Huffman& h) {
    if (bitcnt_ < kMaxBits) {
      if (auto st = top_up(); !st) return core::fail(std::move(st).error());
    }
    // The table reads 9 bits at once, so with fewer bits left near the end, the bit-by-bit path
    // decides.
    if (bitcnt_ >= Huffman::kFastBits) {
      const std::uint16_t e = h.fast[bitbuf_ & ((1u << Huffman::kFastBits) - 1)];
      if (e != 0) {
        bitbuf_ >>= (e & 15);
        bitcnt_ -= (e & 15);
        return e >> 4;
      }
    }
    // Canonical decoding: `code` holds the bits read so far, first bit highest; `first` is the
    // first code of length `len` and `index` the first symbol of that length. The code belongs to
    // this length when code < first + count.
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      if (bitcnt_ == 0) return core::fail(invalid("unexpected end of data"));
      code |= static_cast<int>(bitbuf_ & 1);
      bitbuf_ >>= 1;
      --bitcnt_;
      const int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    // Fifteen bits matched nothing: an incomplete code's unused pattern, or an empty code.
    return core::fail(invalid("invalid code"));
  }

  core::Status flush() {
    if (out_len_ > flushed_) {
      if (auto st = sink_(out_.data() + flushed_, out_len_ - flushed_); !st) return st;
      flushed_ = out_len_;
    }
    return {};
  }

  // Frees room in the output buffer, keeping the last window for back-references.
  core::Status slide() {
    // Called only when out_ is full, so this keeps bytes 192 KiB to 256 KiB. Both marks move to
    // kWindow, so those kept bytes are not sent again.
    if (auto st = flush(); !st) return st;
    std::memmove(out_.data(), out_.data() + out_len_ - kWindow, kWindow);
    out_len_ = kWindow;
    flushed_ = kWindow;
    return {};
  }

  core::Status put(std::uint8_t byte) {
    if (out_len_ == kOutSize) {
      if (auto st = slide(); !st) return st;
    }
    out_[out_len_++] = byte;
    ++total_;
    return {};
  }

  core::Status copy(std::size_t dist, std::size_t len) {
    // A distance is at most 65536. Before the first slide out_len_ equals total_, and after it
    // out_len_ is at least kWindow, so `from` never falls before out_.
    if (dist > total_) return core::fail(invalid("distance too far back"));
    while (len > 0) {
      if (out_len_ == kOutSize) {
        if (auto st = slide(); !st) return st;
      }
      // A long copy goes in pieces with a slide between them when it meets the end of out_.
      const std::size_t n = std::min(len, kOutSize - out_len_);
      std::uint8_t* to = out_.data() + out_len_;
      const std::uint8_t* from = to - dist;
      // With dist 1 and len 5, the last byte is written five times.
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];  // overlapping runs repeat bytes
      out_len_ += n;
      total_ += n;
      len -= n;
    }
    return {};
  }

  core::Status stored() {
    // Whole bytes enter the buffer, so bitcnt_ & 7 is what remains of the partly read byte;
    // dropping it aligns to a byte.
    bitbuf_ >>= (bitcnt_ & 7);
    bitcnt_ -= (bitcnt_ & 7);
    auto len = bits(16);
    if (!len) return core::fail(std::move(len).error());
    auto nlen = bits(16);
    if (!nlen) return core::fail(std::move(nlen).error());
    if (*len != (~*nlen & 0xffffu))
      return core::fail(invalid("stored block length does not match"));
    // Bytes go through the bit reader because the buffer may still hold bytes already taken from
    // in_.
    for (std::uint32_t i = 0; i < *len; ++i) {
      auto b = bits(8);
      if (!b) return core::fail(std::move(b).error());
      if (auto st = put(static_cast<std::uint8_t>(*b)); !st) return st;
    }
    return {};
  }

  core::Status codes(const Huffman& lencode, const Huffman& distcode) {
    for (;;) {
      auto sym = decode(lencode);
      if (!sym) return core::fail(std::move(sym).error());
      if (*sym < 256) {
        // A literal with room left is stored directly; put() is used only when out_ is full and
        // must slide first.
        if (out_len_ < kOutSize) {
          out_[out_len_++] = static_cast<std::uint8_t>(*sym);
          ++total_;
        } else if (auto st = put(static_cast<std::uint8_t>(*sym)); !st) {
          return st;
        }
        continue;
      }
      if (*sym == 256) return {};
      const int l = *sym - 257;
      // Symbols 286 and 287 exist in the fixed code but mean nothing.
      if (l >= 29) return core::fail(invalid("invalid length code"));
      auto extra = bits(kLengthExtra[l]);
      if (!extra) return core::fail(std::move(extra).error());
      const std::size_t len = kLengthBase[l] + *extra;
      auto d = decode(distcode);
      if (!d) return core::fail(std::move(d).error());
      if (*d >= 32) return core::fail(invalid("invalid distance code"));
      auto dextra = bits(kDistExtra[*d]);
      if (!dextra) return core::fail(std::move(dextra).error());
      const std::size_t dist = kDistBase[*d] + *dextra;
      if (auto st = copy(dist, len); !st) return st;
    }
  }

  // Built at most once per Inflater and reused by later fixed blocks. All 32 distance codes get 5
  // bits because Deflate64 uses codes 30 and 31.
  core::Status fixed() {
    if (!fixed_built_) {
      std::array<std::uint8_t, 288> lengths{};
      for (int i = 0; i < 144; ++i) lengths[i] = 8;
      for (int i = 144; i < 256; ++i) lengths[i] = 9;
      for (int i = 256; i < 280; ++i) lengths[i] = 7;
      for (int i = 280; i < 288; ++i) lengths[i] = 8;
      // The result is not checked: these fixed lengths make complete codes.
      build(fixed_len_, lengths.data(), 288);
      std::array<std::uint8_t, 32> dl{};
      dl.fill(5);
      build(fixed_dist_, dl.data(), 32);
      fixed_built_ = true;
    }
    return codes(fixed_len_, fixed_dist_);
  }

  core::Status dynamic() {
    auto hlit = bits(5);
    if (!hlit) return core::fail(std::move(hlit).error());
    auto hdist = bits(5);
    if (!hdist) return core::fail(std::move(hdist).error());
    auto hclen = bits(4);
    if (!hclen) return core::fail(std::move(hclen).error());
    // For example, hlit 29 gives 286 literal/length codes; hdist of at most 31 gives at most 32
    // distance codes.
    const int nlen = static_cast<int>(*hlit) + 257;
    const int ndist = static_cast<int>(*hdist) + 1;
    const int ncode = static_cast<int>(*hclen) + 4;
    if (nlen > 286) return core::fail(invalid("too many length codes"));

    // Room for 286 + 32 lengths. The first 19 slots hold the code-length code first and are then
    // overwritten; code-length lengths not sent stay 0 from the zero fill.
    std::array<std::uint8_t, 320> lengths{};
    for (int i = 0; i < ncode; ++i) {
      auto v = bits(3);
      if (!v) return core::fail(std::move(v).error());
      lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
    }
    Huffman lencode;
    // The code-length code must be complete; an incomplete or over-subscribed one is refused
    // alike.
    if (build(lencode, lengths.data(), 19) != 0)
      return core::fail(invalid("incomplete code lengths"));

    // Literal/length and distance lengths form one run, so a repeat may cross from one into the
    // other.
    int index = 0;
    while (index < nlen + ndist) {
      auto sym = decode(lencode);
      if (!sym) return core::fail(std::move(sym).error());
      if (*sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      std::uint8_t len = 0;
      std::uint32_t repeat = 0;
      // 16 repeats the previous length 3 to 6 times; 17 gives 3 to 10 zeros and 18 gives 11 to
      // 138, with `len` left at 0.
      if (*sym == 16) {
        if (index == 0) return core::fail(invalid("repeat with no first length"));
        len = lengths[index - 1];
        auto r = bits(2);
        if (!r) return core::fail(std::move(r).error());
        repeat = 3 + *r;
      } else if (*sym == 17) {
        auto r = bits(3);
        if (!r) return core::fail(std::move(r).error());
        repeat = 3 + *r;
      } else {
        auto r = bits(7);
        if (!r) return core::fail(std::move(r).error());
        repeat = 11 + *r;
      }
      // Checked before writing, so `index` never passes nlen + ndist, at most 318 of the 320
      // slots.
      if (index + static_cast<int>(repeat) > nlen + ndist) {
        return core::fail(invalid("too many lengths"));
      }
      while (repeat-- > 0) lengths[index++] = len;
    }
    // Without a code for 256 the block could never end.
    if (lengths[256] == 0) return core::fail(invalid("no end-of-block code"));

    Huffman distcode;
    // lencode is rebuilt as the literal/length code, since the code-length code is no longer
    // needed.
    int err = build(lencode, lengths.data(), nlen);
    // An incomplete code is allowed only when it holds a single code of one bit.
    if (err < 0 || (err > 0 && nlen - lencode.count[0] != 1)) {
      return core::fail(invalid("invalid literal/length code lengths"));
    }
    // The distance lengths follow the literal/length ones in `lengths`.
    err = build(distcode, lengths.data() + nlen, ndist);
    if (err < 0 || (err > 0 && ndist - distcode.count[0] != 1)) {
      return core::fail(invalid("invalid distance code lengths"));
    }
    return codes(lencode, distcode);
  }

  // References only: the caller's source and sink must outlive the Inflater.
  const ByteSource& source_;
  const ByteSink& sink_;
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool source_done_ = false;
  // The low bitcnt_ bits are the unread stream bits, next bit lowest.
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t out_len_ = 0;
  // out_[0, flushed_) has gone to the sink and out_[flushed_, out_len_) has not; total_ counts
  // every decoded byte and bounds how far back a distance may reach.
  std::size_t flushed_ = 0;
  std::uint64_t total_ = 0;
  bool fixed_built_ = false;
  Huffman fixed_len_;
  Huffman fixed_dist_;
};

}  // namespace

// One Inflater per stream; its buffers are sized once, whatever the input.
core::Result<std::uint64_t> inflate64(const ByteSource& source, const ByteSink& sink) {
  Inflater inflater(source, sink);
  return inflater.run();
}

}  // namespace quarn::platform::archive
