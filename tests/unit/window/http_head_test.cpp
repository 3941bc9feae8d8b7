// The window's own HTTP reading and writing: which heads are served and how, how a body is framed
// and read, and which bytes a range gives.
#include "agent/window/http_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "agent/window/http_body.hpp"
#include "agent/window/http_reply.hpp"

namespace {

using stv::BodyFraming;
using stv::BodyRead;
using stv::HeadFault;
using namespace std::literals;

// The limits are set low so that short texts can cross them. A target of 64 characters passes and
// 65 is too long; four header fields pass and a fifth is too many.
stv::ParsedHead parse(std::string_view text) { return stv::parseRequestHead(text, stv::HeadLimits{64, 4}); }

// Bytes handed out one at a time, as the slowest socket would.
class Trickle : public stv::ByteSource {
 public:
  explicit Trickle(std::string bytes) : bytes_(std::move(bytes)) {}
  // Gives one byte however large n is, so a reader that expects a whole line or chunk from one
  // call fails here. The zero at the end of the bytes is what a reader sees when the peer stops
  // sending.
  long read(char* into, std::size_t n) override {
    if (pos_ == bytes_.size() || n == 0) return 0;
    *into = bytes_[pos_++];
    return 1;
  }
  // What the reader has not taken. The body tests compare it with the start of the next request to
  // show that nothing past the body was consumed.
  std::string rest() const { return bytes_.substr(pos_); }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

TEST(HttpHead, OnlyPlainHttp1HeadsAreServed) {
  const struct {
    const char* name;
    // A std::string and not a char pointer, because one row carries a zero byte. That row is built
    // from an sv literal, which keeps its full length where a plain literal would end at the zero.
    std::string text;
    HeadFault fault;
  } cases[] = {
      {"plain", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", HeadFault::none},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", HeadFault::none},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", HeadFault::version},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", HeadFault::version},
      {"no version", "GET /\r\n\r\n", HeadFault::bad},
      {"lower-case version", "GET / http/1.1\r\n\r\n", HeadFault::bad},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HeadFault::bad},
      {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", HeadFault::bad},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", HeadFault::bad},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", HeadFault::bad},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HeadFault::bad},
      {"target too long", "GET /" + std::string(64, 'a') + " HTTP/1.1\r\n\r\n", HeadFault::targetTooLong},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadFault::bad},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadFault::bad},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadFault::bad},
      {"bare LF inside", "GET / HTTP/1.1\r\nA: b\nHost: x\r\n\r\n", HeadFault::bad},
      {"bare CR inside", "GET / HTTP/1.1\r\nA: b\rHost: x\r\n\r\n", HeadFault::bad},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n"sv), HeadFault::bad},
      {"fields at the cap", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", HeadFault::none},
      {"fields past the cap", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n",
       HeadFault::tooManyFields},
      {"no blank line", "GET / HTTP/1.1\r\nHost: x\r\n", HeadFault::bad},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).fault, c.fault) << c.name;
}

TEST(HttpHead, FieldsQueryAndPathAreReadAsSent) {
  // This head only just fits the limits of parse(): the target has 63 of 64 characters and there
  // are four of four fields. One more parameter or header would turn the test into a refusal.
  auto p = parse(
      "POST /b%61se/api?prefix=data%2Fa+b%20c&at=%2B5&flag&=x&prefix=second HTTP/1.1\r\n"
      "host:  127.0.0.1:1 \r\nCOOKIE: a=1\r\nCookie: b=2\r\nX-Empty:\r\n\r\n");
  ASSERT_EQ(p.fault, HeadFault::none);
  const auto& h = p.head;
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.path, "/base/api");
  EXPECT_EQ(h.param("prefix"), "data/a b c") << "the first of two, decoded";
  // Decoding happens once: %2B becomes a plus sign, and that plus is not then turned into a space
  // as a literal one is.
  EXPECT_EQ(h.param("at"), "+5");
  // A parameter without an equals sign reads as an empty value.
  EXPECT_EQ(h.param("flag"), "");
  EXPECT_EQ(h.header("Host"), "127.0.0.1:1") << "names without letter case, values trimmed";
  EXPECT_EQ(h.headerCount("cookie"), 2u);
  EXPECT_EQ(h.header("Cookie"), "a=1");
  // hasHeader tells a header sent with an empty value from one that was not sent, which the value
  // alone would not show.
  EXPECT_TRUE(h.hasHeader("x-empty"));
  EXPECT_FALSE(h.hasHeader("Origin"));
  // The first % is followed by a plus, %zz is not hexadecimal and %4 ends too early, so all three
  // stay. Only the plus changes, into a space.
  EXPECT_EQ(stv::percentDecode("100%+%zz%4", true), "100% %zz%4") << "broken escapes stay as sent";
}

TEST(HttpBody, FramingAndReading) {
  // A body past the limit gives no data at all, not the part already read. In the row of two
  // 6-byte chunks the first is read, the second would make 12 of 10, and reading stops right after
  // its size line, so its bytes are still unread.
  const struct {
    const char* name;
    std::string fields;
    std::string bytes;
    BodyRead::Status status;
    std::string body;
    std::string left;  // unread: the start of the next request
  } cases[] = {
      {"none", "", "GET", BodyRead::ok, "", "GET"},
      {"length", "Content-Length: 3\r\n", "abcGET", BodyRead::ok, "abc", "GET"},
      {"length zero", "Content-Length: 0\r\n", "GET", BodyRead::ok, "", "GET"},
      {"length over the limit", "Content-Length: 11\r\n", "abcdefghijk", BodyRead::tooLarge, "", "abcdefghijk"},
      {"length cut short", "Content-Length: 5\r\n", "abc", BodyRead::broken, "", ""},
      {"chunked", "Transfer-Encoding: chunked\r\n", "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\nGET", BodyRead::ok,
       "abcde", "GET"},
      {"chunked letter case", "Transfer-Encoding: Chunked\r\n", "A\r\n0123456789\r\n0\r\n\r\n", BodyRead::ok,
       "0123456789", ""},
      {"chunks over the limit", "Transfer-Encoding: chunked\r\n", "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       BodyRead::tooLarge, "", "ghijkl\r\n0\r\n\r\n"},
      {"huge chunk size", "Transfer-Encoding: chunked\r\n", "ffffffffffffffffff\r\n", BodyRead::broken, "", ""},
      {"chunk without its CR LF", "Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n0\r\n\r\n", BodyRead::broken, "", ""},
      {"chunk size not hex", "Transfer-Encoding: chunked\r\n", "z\r\n", BodyRead::broken, "", ""},
      {"bare LF after size", "Transfer-Encoding: chunked\r\n", "3\nabc\r\n0\r\n\r\n", BodyRead::broken, "", ""},
      {"both framings", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "abc", BodyRead::broken, "", "abc"},
      {"two lengths", "Content-Length: 3\r\nContent-Length: 3\r\n", "abc", BodyRead::broken, "", "abc"},
      {"signed length", "Content-Length: +3\r\n", "abc", BodyRead::broken, "", "abc"},
      {"other coding", "Transfer-Encoding: gzip\r\n", "abc", BodyRead::broken, "", "abc"},
  };
  for (const auto& c : cases) {
    auto p = parse("POST / HTTP/1.1\r\n" + c.fields + "\r\n");
    ASSERT_EQ(p.fault, HeadFault::none) << c.name;
    Trickle from(c.bytes);
    // The limit of 10 is inclusive: the chunk of size A, ten bytes, is accepted, while a
    // Content-Length of 11 is refused before a byte of the body is read.
    BodyRead got = stv::readBody(from, stv::bodyFraming(p.head), 10);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.data, c.body) << c.name;
    // When a body breaks off midway, how far the reader got is left open, so the rest is not
    // compared. With invalid framing no reading may begin, and the bytes must all still be there.
    if (c.status != BodyRead::broken || stv::bodyFraming(p.head).kind == BodyFraming::invalid) {
      EXPECT_EQ(from.rest(), c.left) << c.name;
    }
  }
}

TEST(HttpReply, RangesOfFixedContent) {
  const std::string_view page = "0123456789";
  // Three outcomes are possible. A range that starts inside the ten bytes gives 206, with its end
  // cut to 9. One that selects nothing, such as a start at 10 or the last 0 bytes, gives 416. A
  // reversed range, a list, another unit or letters are ignored and give the whole page with 200.
  const struct {
    const char* range;  // nullptr: none
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {nullptr, 200, "0123456789", ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-99", 206, "56789", "bytes 5-9/10"},
      {"bytes=-99", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=4-2", 200, "0123456789", ""},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=a-b", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    std::string text = "GET / HTTP/1.1\r\n";
    if (c.range) text += std::string("Range: ") + c.range + "\r\n";
    auto p = parse(text + "\r\n");
    stv::HttpReply reply;
    reply.setFixedContent(page, "text/plain");
    stv::applyRange(p.head, reply);
    const char* name = c.range ? c.range : "none";
    EXPECT_EQ(reply.status, c.status) << name;
    EXPECT_EQ(std::string(reply.content()), c.body) << name;
    // Stays empty when the reply has no Content-Range header, which is what the rows with status
    // 200 expect.
    std::string contentRange;
    for (const auto& [k, v] : reply.headers) {
      if (k == "Content-Range") contentRange = v;
    }
    EXPECT_EQ(contentRange, c.contentRange) << name;
  }

  // Only the embedded files are cut: a handler's own answer is sent whole.
  auto p = parse("GET / HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n");
  // The request holds a range that would be valid for fixed content, so the 200 and the length of
  // 6 come from setContent() being used here in place of setFixedContent().
  stv::HttpReply own;
  own.setContent("abcdef", "text/plain");
  stv::applyRange(p.head, own);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(stv::replyHead(own, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
}
