#include "base/json.hpp"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string Name;
  static const stv::json::Fields<Inner>& jsonFields() {
    static const stv::json::Fields<Inner> f{stv::json::field("name", &Inner::Name)};
    return f;
  }
};

struct Rec {
  std::string Text;
  std::int64_t Count = 7;
  bool Flag = false;
  double Speed = 0;
  std::vector<std::string> List{"start"};
  std::map<std::string, std::string> Map;
  std::string Optional;
  std::optional<Inner> Child;
  std::vector<Inner> Children;
  static const stv::json::Fields<Rec>& jsonFields() {
    using stv::json::field;
    using stv::json::Omit;
    static const stv::json::Fields<Rec> f{
        field("text", &Rec::Text),
        field("count", &Rec::Count),
        field("flag", &Rec::Flag),
        field("speed", &Rec::Speed),
        field("list", &Rec::List),
        field("map", &Rec::Map),
        field("opt", &Rec::Optional, Omit::WhenEmpty),
        field("child", &Rec::Child, Omit::WhenEmpty),
        field("children", &Rec::Children),
    };
    return f;
  }
};

}  // namespace

TEST(Json, WritesTableOrderCompactAndLeavesEmptyMembersOut) {
  Rec r;
  r.Text = "a\"b\\c\n\x01";
  r.Speed = 1.5;
  r.Map = {{"k", "v"}};
  EXPECT_EQ(
      stv::json::encode(r),
      R"({"text":"a\"b\\c\n\u0001","count":7,"flag":false,"speed":1.5,"list":["start"],"map":{"k":"v"},"children":[]})");
  r.Optional = "x";
  r.Child = Inner{"n"};
  EXPECT_NE(stv::json::encode(r).find(R"("opt":"x","child":{"name":"n"})"), std::string::npos);
}

TEST(Json, IndentedFormOneSpacePerLevel) {
  Rec r;
  r.List.clear();
  r.Children = {Inner{"a"}};
  // Empty lists and maps stay on one line as [] and {}, even in the indented form.
  EXPECT_EQ(stv::json::encode(r, 1),
            "{\n \"text\": \"\",\n \"count\": 7,\n \"flag\": false,\n \"speed\": 0,\n \"list\": [],\n"
            " \"map\": {},\n \"children\": [\n  {\n   \"name\": \"a\"\n  }\n ]\n}");
}

TEST(Json, InvalidUtf8IsReplacedAndValidMultibyteKept) {
  Rec r;
  // 0xFF can never begin a UTF-8 sequence and the final 0xC3 lacks its second byte, so each
  // becomes its own U+FFFD, while the complete C3 A9 stays.
  r.Text = "caf\xC3\xA9 \xFF\xC3";
  auto text = stv::json::encode(r);
  EXPECT_NE(text.find("caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
  Rec back;
  EXPECT_FALSE(stv::json::decode(text, back));
}

TEST(Json, KeysMatchCaseInsensitivelyWithExactMatchPreferredAndUnknownIgnored) {
  Rec r;
  EXPECT_FALSE(stv::json::decode(R"({"TEXT":"upper","Count":3,"unknown":{"deep":[1,2]}})", r));
  EXPECT_EQ(r.Text, "upper");
  EXPECT_EQ(r.Count, 3);
  Rec exact;
  // The exact key comes first, so a decoder that simply let the last match win would end with
  // "upper".
  EXPECT_FALSE(stv::json::decode(R"({"text":"exact","TEXT":"upper"})", exact));
  EXPECT_EQ(exact.Text, "exact");
}

TEST(Json, WrongTypesKeepStartingValuesAndOtherMembersStillDecode) {
  for (const char* doc :
       {R"({"count":"9","text":"kept"})", R"({"count":1.5,"text":"kept"})",
        R"({"count":99999999999999999999,"text":"kept"})", R"({"list":{},"text":"kept"})",
        R"({"flag":1,"text":"kept"})", R"({"child":5,"text":"kept"})", R"({"map":[],"text":"kept"})"}) {
    Rec r;
    auto err = stv::json::decode(doc, r);
    EXPECT_TRUE(err) << doc;
    EXPECT_EQ(r.Text, "kept") << doc;
    EXPECT_EQ(r.Count, 7) << doc;
    EXPECT_EQ(r.List, std::vector<std::string>{"start"}) << doc;
    EXPECT_FALSE(r.Flag) << doc;
    EXPECT_FALSE(r.Child) << doc;
  }
}

TEST(Json, NullListsReadAsEmptyNullScalarsKeepValues) {
  Rec r;
  r.Child = Inner{"x"};
  // null empties the list and the optional child, which was set just above, but leaves the number
  // at 7. None of this counts as an error.
  EXPECT_FALSE(stv::json::decode(R"({"list":null,"count":null,"child":null})", r));
  EXPECT_TRUE(r.List.empty());
  EXPECT_EQ(r.Count, 7);
  EXPECT_FALSE(r.Child);
}

TEST(Json, NotJsonOrNotAnObjectIsAnErrorNeverACrash) {
  for (std::string doc : {std::string(""), std::string("{"), std::string("[1,2]"), std::string("\"s\""),
                          std::string("{\"text\":\"a"), std::string(100000, '['), std::string(1 << 20, '\xff')}) {
    Rec r;
    EXPECT_TRUE(stv::json::decode(doc, r)) << doc.substr(0, 20);
    EXPECT_EQ(r.Count, 7);
  }
}

TEST(Json, NestingIsBoundedAndBracketsInsideStringsDoNotCount) {
  auto nested = [](int depth, const std::string& inner) {
    // The outer object is the first level, so depth - 1 arrays are added: depth 3 gives
    // {"text":"t","unknown":[[1]]}.
    return R"({"text":"t","unknown":)" + std::string(depth - 1, '[') + inner + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string doc;
    std::string text;  // empty: refused as a whole
  } cases[] = {
      {nested(stv::json::kMaxDepth, "1"), "t"},
      {nested(stv::json::kMaxDepth + 1, "1"), ""},
      {nested(140000, "1"), ""},
      {nested(stv::json::kMaxDepth, R"("[[[{{{\"[[[")"), "t"},
      {R"({"text":"[[[[\\","count":1})", "[[[[\\"},
  };
  // Two cases test the end of a string: an escaped quote does not close it, so the brackets after
  // it still do not count, while a quote after an escaped backslash does close it.
  for (const auto& c : cases) {
    Rec r;
    // Both sides are true when the document should be accepted. A refused one must also leave Text
    // empty, although text comes first in it.
    EXPECT_EQ(!stv::json::decode(c.doc, r), !c.text.empty()) << c.doc.substr(0, 40);
    EXPECT_EQ(r.Text, c.text) << c.doc.substr(0, 40);
  }
}

// A text cut off inside a secret must not put the secret into the error that the log may write.
TEST(Json, AnUnreadableTextIsNotQuotedInTheError) {
  for (const char* text :
       {R"({"text":"SECRET-KEY-0123)", R"({"text":"SECRET-KEY-0123"} trailing)", R"({"text":SECRET-KEY-0123})"}) {
    SCOPED_TRACE(text);
    Rec r;
    auto err = stv::json::decode(text, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().find("SECRET"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("invalid JSON: [json.exception.parse_error"), std::string::npos) << err.message();
  }
}
