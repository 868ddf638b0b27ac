/*
 * Checks the JSON writers (AppendString, AppendStringTable, AppendRaw, ObjectWriter) and the
 * readers (ReadObject, Valid) against tables of inputs with their exact output or fault text. The
 * suites declared through CORVANE_KERNEL_SUITE repeat their cases for each block kernel available,
 * and the fixture selects the kernel before a case and restores the automatic choice after it.
 * Reading goes through small records whose fields begin with marker values, so a field left alone
 * can be told from one set to empty. Across the file two rules recur: a failed call leaves its
 * target as it was, and a syntax fault outranks a wrong type.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/testing.hpp"

namespace corvane::json {
namespace {

// The suites that read or validate run once per block kernel that this
// machine has (json/testing.hpp), so that each kernel meets every case.
class KernelTest : public ::testing::TestWithParam<testing::Kernel> {
 protected:
  // The assertion stops a case whose kernel cannot be selected, because gtest skips the test body
  // after a fatal failure in SetUp. Without it the case would run on another kernel and pass under
  // the wrong name.
  void SetUp() override { ASSERT_TRUE(testing::ForceKernel(GetParam())); }
  // The forced kernel is state outside the fixture, so it would stay in force for later tests.
  // gtest calls TearDown even when SetUp failed, so the automatic choice comes back in that case
  // too.
  void TearDown() override { testing::ForceKernel(testing::Kernel::kAuto); }
};

// gtest appends this name to the test's name, so the kernel names must differ from each other and
// hold only letters, digits and underscores.
std::string KernelParamName(const ::testing::TestParamInfo<testing::Kernel>& info) {
  return testing::KernelName(info.param);
}

// The alias gives each suite its own name while all of them share one fixture, and it must stand
// before the first TEST_P that uses it. AvailableKernels() is called twice here, for begin and for
// end, so both calls must refer to the same stored sequence; a fresh container per call would give
// iterators that do not belong together.
#define CORVANE_KERNEL_SUITE(suite)                                                                \
  using suite = KernelTest;                                                                        \
  INSTANTIATE_TEST_SUITE_P(                                                                        \
      Kernels, suite,                                                                              \
      ::testing::ValuesIn(testing::AvailableKernels().begin(), testing::AvailableKernels().end()), \
      KernelParamName)

// The expected text includes the surrounding quotes, since AppendString writes a complete JSON
// string and not only its contents.
struct EscapeCase {
  std::string in;
  std::string want;
  const char* why;
};

TEST(AppendStringTest, EscapesByTheRules) {
  const EscapeCase cases[] = {
      {"", R"("")", "empty"},
      {"hello world", R"("hello world")", "plain ASCII"},
      {"say \"hi\"", R"("say \"hi\"")", "double quote"},
      {"C:\\dir", R"("C:\\dir")", "backslash"},
      {"/", R"("/")", "slash stays"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", "short escapes"},
      {std::string("\0", 1), R"("\u0000")", "NUL"},
      {"\x01\x1f", R"("\u0001\u001f")", "other control bytes, lower-case hex"},
      {"\x0b", R"("\u000b")", "vertical tab has no short escape"},
      {"\x7f", "\"\x7f\"", "DEL unchanged"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")", "HTML characters"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", "line and paragraph separators"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\"", "U+2027 next to them unchanged"},
      {"héllo 中文 😀", "\"héllo 中文 😀\"", "valid UTF-8 unchanged"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "a real U+FFFD unchanged"},
      {"a\xffz", R"("a\ufffdz")", "byte that never starts UTF-8"},
      {"\x80", R"("\ufffd")", "stray continuation byte"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", "cut sequence, one replacement per byte"},
      {"\xe4\xb8z", R"("\ufffd\ufffdz")", "cut sequence before ASCII"},
      {"\xc0\x80", R"("\ufffd\ufffd")", "overlong NUL"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", "overlong three-byte form"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "encoded high surrogate"},
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")", "encoded low surrogate"},
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\"", "U+D7FF just below the surrogates"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "U+10FFFF"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "above U+10FFFF"},
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")", "five-byte form"},
      {std::string(40, 'a') + "<" + std::string(40, 'b'),
       "\"" + std::string(40, 'a') + "\\u003c" + std::string(40, 'b') + "\"",
       "escape past the first block of 32"},
      {std::string(31, 'x') + "\xe2\x80\xa8", "\"" + std::string(31, 'x') + "\\u2028\"",
       "separator across a block boundary"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, since the writer appends; starting from an empty
    // string would not show a writer that overwrites.
    std::string out = "prefix";
    AppendString(out, c.in);
    EXPECT_EQ(out, "prefix" + c.want) << c.why;
  }
}

// Members keep the order of the calls, but the keys of a table are sorted by byte value: "B"
// (0x42), "a" (0x61), "ab", "b", then "é", whose first byte is 0xC3.
TEST(ObjectWriterTest, MembersInCallOrder) {
  std::string out;
  ObjectWriter w(out);
  // StringOmitEmpty drops key and value when the value is empty, so streamingBehavior is absent
  // from the result. Plain String keeps an empty value, as the "end" member shows.
  w.String("type", "prompt").StringOmitEmpty("streamingBehavior", "").Int("n", -42);
  // INT64_MIN has no positive counterpart in 64 bits, so a writer that negates first and then
  // prints digits would overflow on it.
  w.StringOmitEmpty("message", "hi").Int("max", INT64_MAX).Int("min", INT64_MIN);
  const std::pair<std::string_view, std::string_view> table[] = {
      {"b", "2"}, {"a", "1"}, {"B", "0"}, {"\xc3\xa9", "e"}, {"ab", "3"}};
  w.Table("t", table);
  ASSERT_TRUE(w.Raw("data", " [1, {\"k\" : \"<v>\"}] ").ok());
  // A refused raw value must take its key and comma back with it. The expected text goes straight
  // from "data" to "end" with one comma and no trace of "bad".
  ASSERT_FALSE(w.Raw("bad", "[1,").ok());
  w.String("end", "");
  w.Close();
  EXPECT_EQ(out, R"({"type":"prompt","n":-42,"message":"hi","max":9223372036854775807,)"
                 R"("min":-9223372036854775808,"t":{"B":"0","a":"1","ab":"3","b":"2","é":"e"},)"
                 R"("data":[1,{"k":"\u003cv\u003e"}],"end":""})");
}

// The writer must still regard the object as empty after the refusal. If it counted the failed
// member, the next one would be written as {,"a":"b"}.
TEST(ObjectWriterTest, FailedRawAsFirstMemberLeavesNoComma) {
  std::string out;
  ObjectWriter w(out);
  EXPECT_FALSE(w.Raw("data", "nope").ok());
  w.String("a", "b");
  w.Close();
  EXPECT_EQ(out, R"({"a":"b"})");
}

TEST(AppendStringTableTest, EmptyTable) {
  std::string out;
  AppendStringTable(out, {});
  EXPECT_EQ(out, "{}");
}

// Accepted and refused inputs share this type. The loop over the refused ones never reads want,
// because it compares the output with its starting text instead.
struct RawCase {
  std::string in;
  std::string want;  // empty: refused
  const char* why;
};

CORVANE_KERNEL_SUITE(AppendRawTest);

TEST_P(AppendRawTest, CompactsAndEscapes) {
  const RawCase cases[] = {
      {"null", "null", "null"},
      {" \t\r\n{ \"a\" : [ 1 , 2.5e-3 , true , false , null ] } \n",
       R"({"a":[1,2.5e-3,true,false,null]})", "whitespace outside strings removed"},
      {R"({"text":"a b\tc"})", R"({"text":"a b\tc"})",
       "whitespace and escapes inside strings kept"},
      {R"(["<", ">", "&"])", R"(["\u003c","\u003e","\u0026"])", "HTML characters escaped"},
      {"[\"\xe2\x80\xa8\xe2\x80\xa9\"]", R"(["\u2028\u2029"])", "separators escaped"},
      {"\"\xff\xc0\x80\"", "\"\xff\xc0\x80\"", "invalid UTF-8 inside a string unchanged"},
      {R"("\u003C\/")", R"("\u003C\/")", "existing escapes unchanged"},
      {"\"\x7f\"", "\"\x7f\"", "DEL unchanged"},
      {"-0", "-0", "negative zero"},
      {"{}", "{}", "empty object"},
      {"[ ]", "[]", "empty array with space"},
      {"\"\"", "\"\"", "empty string"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    const base::Error err = AppendRaw(out, c.in);
    ASSERT_TRUE(err.ok()) << c.why << ": " << err.text();
    EXPECT_EQ(out, "x" + c.want) << c.why;
  }
}

TEST_P(AppendRawTest, RefusesInvalidJson) {
  const RawCase cases[] = {
      {"", "", "empty"},
      {"   ", "", "whitespace only"},
      {"{", "", "unterminated object"},
      {"[1,]", "", "trailing comma in array"},
      {R"({"a":1,})", "", "trailing comma in object"},
      {"{'a':1}", "", "single quotes"},
      {"{a:1}", "", "unquoted key"},
      {"01", "", "leading zero"},
      {"1.", "", "fraction without digits"},
      {".5", "", "no integer part"},
      {"1e", "", "exponent without digits"},
      {"+1", "", "plus sign"},
      {"tru", "", "cut literal"},
      {"nul1", "", "wrong literal"},
      {"\"a\nb\"", "", "raw line feed in a string"},
      {R"("\x41")", "", "unknown escape"},
      {R"("\u12G4")", "", "bad hex digit"},
      {"\"abc", "", "unterminated string"},
      {"[] []", "", "two values"},
      {"\xef\xbb\xbf{}", "", "byte-order mark"},
      {"{}\x0c", "", "form feed is not whitespace"},
      {"\xc2\xa0{}", "", "no-break space is not whitespace"},
  };
  for (const auto& c : cases) {
    // The fault may come late, as in "[] []", when a first value has already been accepted. The
    // output must then be back at "keep". Valid is asked about the same input so that the two
    // checkers cannot drift apart.
    std::string out = "keep";
    EXPECT_FALSE(AppendRaw(out, c.in).ok()) << c.why;
    EXPECT_EQ(out, "keep") << c.why;
    EXPECT_FALSE(Valid(c.in)) << c.why;
  }
}

// ---- Reading ----

struct Probe {
  // The marker differs from the empty string, which is a legal value, so {"type":""} and a missing
  // type give different results.
  std::string type = "unset";
  std::string content = "unset";
  std::int64_t n = -1;

  // The specs point at this object's own members and live only for the call. A name such as "type"
  // matches in any letter case, and "n" is read as a 64-bit integer because of the type its
  // pointer has.
  base::Error Read(std::string_view in) {
    const FieldSpec fields[] = {{"type", &type}, {"content", &content}, {"n", &n}};
    return ReadObject(in, fields);
  }
};

struct ReadCase {
  std::string in;
  std::string type, content;
  std::int64_t n;
  const char* why;
};

CORVANE_KERNEL_SUITE(ReadObjectTest);

TEST_P(ReadObjectTest, Reads) {
  // null is accepted both as the whole input and as a member's value and changes nothing in either
  // place, so {"type":"a","type":null} ends as "a". For other duplicates the later value replaces
  // the earlier one, even when the two keys differ in case.
  const ReadCase cases[] = {
      {R"({"type":"prompt","content":"hi","n":5})", "prompt", "hi", 5, "all fields"},
      {" \t\r\n{ \"type\" : \"a\" } \r\n\t ", "a", "unset", -1, "whitespace around and inside"},
      {"null", "unset", "unset", -1, "null changes nothing"},
      {" null ", "unset", "unset", -1, "null with whitespace"},
      {"{}", "unset", "unset", -1, "empty object"},
      {R"({"type":null,"n":null})", "unset", "unset", -1, "null members change nothing"},
      {R"({"type":"a","type":"b"})", "b", "unset", -1, "last duplicate wins"},
      {R"({"type":"a","TYPE":"b"})", "b", "unset", -1, "last duplicate wins across spellings"},
      {R"({"type":"a","type":null})", "a", "unset", -1, "later null keeps the earlier value"},
      {R"({"TYPE":"x"})", "x", "unset", -1, "upper-case key"},
      {R"({"Content":"x"})", "unset", "x", -1, "mixed-case key"},
      {"{\"\\u0074ype\":\"x\"}", "x", "unset", -1, "escaped key"},
      {"{\"type\xc5\xbf\":\"x\"}", "unset", "unset", -1, "extra letter does not match"},
      {"{\"content\":\"\",\"type\":\"\"}", "", "", -1, "empty strings are values"},
      {R"({"other":{"deep":[1,2,{"x":"<"}]},"type":"t","more":[true,false,null,-1.5e+3]})", "t",
       "unset", -1, "unknown members of every kind skipped"},
  };
  for (const auto& c : cases) {
    // A new record per row restores the markers, so an unexpected "unset" or value belongs to this
    // row alone.
    Probe p;
    const base::Error err = p.Read(c.in);
    ASSERT_TRUE(err.ok()) << c.why << ": " << err.text();
    EXPECT_EQ(p.type, c.type) << c.why;
    EXPECT_EQ(p.content, c.content) << c.why;
    EXPECT_EQ(p.n, c.n) << c.why;
  }
}

// Folding can change the length of a key in bytes: the Kelvin sign takes three bytes, so a
// six-byte key has to match the four-byte "kind". Comparing lengths first would reject it.
TEST_P(ReadObjectTest, KeysMatchUnderSimpleCaseFolding) {
  std::string kind, s, api_url;
  const FieldSpec fields[] = {{"kind", &kind}, {"s", &s}, {"api_url", &api_url}};
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
  ASSERT_TRUE(
      ReadObject("{\"\xe2\x84\xaaind\":\"kelvin\",\"\xc5\xbf\":\"long\",\"API_URL\":\"u\"}", fields)
          .ok());
  EXPECT_EQ(kind, "kelvin");
  EXPECT_EQ(s, "long");
  EXPECT_EQ(api_url, "u");
  // An exact match wins over a folded one, wherever it stands.
  std::string lower, upper;
  // The order of these two specs matters. "key" goes to the second field because an exact match is
  // looked for before a folded one. "KEY" matches neither exactly and goes to the first field; had
  // it gone to the second, lower would end as "u2" instead of "l".
  const FieldSpec both[] = {{"Key", &upper}, {"key", &lower}};
  ASSERT_TRUE(ReadObject(R"({"key":"l","KEY":"u2","Key":"u"})", both).ok());
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u") << "KEY folds to the first field, Key then overwrites it";
  // Dotless i and dotted capital I fold only in Turkic rules.
  std::string pi;
  const FieldSpec pif[] = {{"pi", &pi}};
  // The read succeeds although neither key matches, because unmatched keys are skipped. pi
  // therefore keeps its initial empty value.
  ASSERT_TRUE(ReadObject("{\"p\xc4\xb1\":\"a\",\"P\xc4\xb0\":\"b\"}", pif).ok());
  EXPECT_EQ(pi, "");
}

TEST_P(ReadObjectTest, DecodesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                    // pair
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},                    // upper-case hex
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                            // lone high
      {R"("\ude00")", "\xef\xbf\xbd"},                              // lone low
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // high, then a pair
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                                         // high, then BMP
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},                              // invalid byte
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut sequence
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xc3\xa9\\n\xff\"", "\xc3\xa9\n\xef\xbf\xbd"},             // mixed
      {"\"\xe2\x80\xa8<>&\x7f\"", "\xe2\x80\xa8<>&\x7f"},            // read as they are
  };
  for (const auto& [json, want] : cases) {
    Probe p;
    const base::Error err = p.Read(R"({"content":)" + json + "}");
    ASSERT_TRUE(err.ok()) << json << ": " << err.text();
    EXPECT_EQ(p.content, want) << json;
  }
}

TEST_P(ReadObjectTest, IntegerLimits) {
  // The range is lopsided: the smallest value is one further from zero than the largest, so
  // 9223372036854775808 is good with a minus sign and refused without one.
  const std::pair<std::string, std::int64_t> good[] = {
      {"0", 0},
      {"-0", 0},
      {"-5", -5},
      {"30", 30},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [lit, want] : good) {
    Probe p;
    const base::Error err = p.Read(R"({"n":)" + lit + "}");
    ASSERT_TRUE(err.ok()) << lit << ": " << err.text();
    EXPECT_EQ(p.n, want) << lit;
  }
  // The form of the number counts, not only its value: 5.0 and 1e3 are whole numbers but are
  // refused because they carry a fraction or an exponent.
  const std::pair<std::string, const char*> bad[] = {
      {"9223372036854775808", "one above the largest"},
      {"-9223372036854775809", "one below the smallest"},
      {"99999999999999999999999", "far too large"},
      {"5.0", "fraction, even when whole"},
      {"1e3", "exponent"},
      {"1E0", "capital exponent"},
      {"\"5\"", "a string of digits"},
      {"true", "boolean"},
      {"[5]", "array"},
      {"{}", "object"},
  };
  for (const auto& [lit, why] : bad) {
    Probe p;
    EXPECT_FALSE(p.Read(R"({"n":)" + lit + "}").ok()) << why;
    // The refused number must not have been stored, neither cut short nor clamped to the nearest
    // limit.
    EXPECT_EQ(p.n, -1) << why;
  }
}

struct ErrorCase {
  std::string in;
  std::string want;
  const char* why;
};

TEST_P(ReadObjectTest, FailsWithFaultTexts) {
  // A wrong type is remembered while the scan goes on, which is why {"type":1,"x":} reports the
  // later syntax fault and {"type":1,"n":"x"} the first mismatch. The byte-order mark is reported
  // by its first byte alone: 0xEF is shown as the character U+00EF, which is \xc3\xaf in UTF-8. In
  // "tru}" the fault is the brace, as it stands where the e should be.
  const ErrorCase cases[] = {
      {"", "unexpected end of JSON input", "empty input"},
      {" \n\t", "unexpected end of JSON input", "whitespace only"},
      {"{\"type\":", "unexpected end of JSON input", "cut after colon"},
      {"{\"type\":\"a\"", "unexpected end of JSON input", "cut before the end"},
      {"{\"type\":\"a", "unexpected end of JSON input", "cut inside a string"},
      {"hello", "invalid character 'h' looking for beginning of value", "plain text"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value",
       "byte-order mark"},
      {"\x01", "invalid character '\\x01' looking for beginning of value", "control byte"},
      {"\x0c{}", "invalid character '\\f' looking for beginning of value", "form feed"},
      {"{} x", "invalid character 'x' after top-level value", "trailing garbage"},
      {"{}{}", "invalid character '{' after top-level value", "two objects"},
      {"null x", "invalid character 'x' after top-level value", "trailing after null"},
      {"{\"type\" \"a\"}", "invalid character '\"' after object key", "missing colon"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", "missing comma"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string",
       "trailing comma"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string", "bare key"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element", "missing comma in array"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal", "raw line feed"},
      {"{\"a\":\"\\q\"}", "invalid character 'q' in string escape code", "bad escape"},
      {"{\"a\":\"\\u12z4\"}", "invalid character 'z' in \\u hexadecimal character escape",
       "bad hex"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')", "cut literal"},
      {"{\"a\":-x}", "invalid character 'x' in numeric literal", "minus alone"},
      {"{\"a\":1.x}", "invalid character 'x' after decimal point in numeric literal", "dot alone"},
      {"{\"a\":1ex}", "invalid character 'x' in exponent of numeric literal", "e alone"},
      {"{\"content\":5}", "json: cannot unmarshal number into field content of type string",
       "number for a text field"},
      {"{\"type\":{\"a\":1}}", "json: cannot unmarshal object into field type of type string",
       "object for a text field"},
      {"{\"type\":true}", "json: cannot unmarshal bool into field type of type string",
       "boolean for a text field"},
      {"{\"n\":\"5\"}", "json: cannot unmarshal string into field n of type int64",
       "string for an integer field"},
      {"{\"n\":2.5}", "json: cannot unmarshal number 2.5 into field n of type int64",
       "fraction for an integer field"},
      {"{\"n\":5,\"type\":1}", "json: cannot unmarshal number into field type of type string",
       "a wrong type after good members"},
      {"{\"type\":1,\"n\":\"x\"}", "json: cannot unmarshal number into field type of type string",
       "the first wrong type is reported"},
      {"{\"type\":1,\"x\":}", "invalid character '}' looking for beginning of value",
       "a syntax fault outranks a wrong type"},
      {"[]", "json: cannot unmarshal array into value of type object", "array"},
      {"\"x\"", "json: cannot unmarshal string into value of type object", "string"},
      {"42", "json: cannot unmarshal number into value of type object", "number"},
      {"true", "json: cannot unmarshal bool into value of type object", "boolean"},
      {"[1,", "unexpected end of JSON input", "syntax fault in a non-object"},
  };
  for (const auto& c : cases) {
    Probe p;
    const base::Error err = p.Read(c.in);
    EXPECT_EQ(err.text(), c.want) << c.why;
  }
}

// A long string that no field asks for is crossed in blocks of several
// bytes; an escape or a fault must be seen wherever it falls in a block, and
// at the end of the input.
TEST_P(ReadObjectTest, LongPassedOverStringsWithEscapesAnywhere) {
  struct Insert {
    std::string text;
    std::string want;  // empty: good
  };
  const Insert inserts[] = {
      {"\\n", ""},
      {"\\\\", ""},
      {"\\\"", ""},
      {"\\\\\\\"", ""},  // an escaped backslash, then an escaped quote
      {"\\\\\\\\", ""},
      {"\\u00e9\\uD83D\\uDE00", ""},
      {"\\/\\b\\f\\r\\t", ""},
      {"\xc3\xa9\xff", ""},  // not checked for UTF-8 when passed over
      {"\\q", "invalid character 'q' in string escape code"},
      {"\\\\\\x", "invalid character 'x' in string escape code"},
      {"\\u12z4", "invalid character 'z' in \\u hexadecimal character escape"},
      {"\\u12\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"\n", "invalid character '\\n' in string literal"},
      {"\\\x01", "invalid character '\\x01' in string escape code"},
  };
  // The text before the insert is 9 bytes plus at, so the insert begins at each offset from 9 to
  // 158. With blocks of 32 bytes that meets every position in a block at least four times,
  // including those where an escape straddles two blocks.
  for (size_t at = 0; at < 150; ++at) {
    for (const auto& ins : inserts) {
      // The string is left open here, so the same head serves both the complete document below and
      // the cut ones.
      const std::string head = "{\"text\":\"" + std::string(at, 'a') + ins.text;
      Probe p;
      EXPECT_EQ(p.Read(head + std::string(90, 'b') + "\",\"type\":\"t\"}").text(), ins.want)
          << ins.text << " at " << at;
      // The type member comes after the long string, so reading "t" proves that the scan found the
      // right closing quote and went on from there.
      EXPECT_EQ(p.type, ins.want.empty() ? "t" : "unset") << ins.text << " at " << at;
      // The input ends inside the string.
      const std::string cut_want = ins.want.empty() ? "unexpected end of JSON input" : ins.want;
      // A bad insert is reported as itself even with nothing after it, since its fault lies before
      // the end of the input. A good one leaves an open string, and then the end is the fault.
      EXPECT_EQ(p.Read(head).text(), cut_want) << ins.text << " cut at " << at;
      // The tail is 0 to 69 letters long, so the input ends at varying distances behind the
      // insert, both within a block and past one.
      EXPECT_EQ(p.Read(head + std::string(at % 70, 'c')).text(), cut_want)
          << ins.text << " cut later at " << at;
    }
  }
}

TEST_P(ReadObjectTest, FailureLeavesEveryFieldUnchanged) {
  // In each input good values for all three fields come before the fault, so the reader has to
  // hold them back until the whole text, including anything after the closing brace, has been
  // accepted.
  const char* inputs[] = {
      R"({"type":"a","content":"b","n":1,"x":})",      // syntax fault at the end
      R"({"type":"a","content":"b","n":1.5})",         // wrong number last
      R"({"type":"a","content":"b","n":1} x)",         // trailing garbage
      R"({"type":"a","content":"b","n":1,"type":2})",  // wrong type in a duplicate
  };
  for (const char* in : inputs) {
    Probe p;
    // These values differ from the "a", "b" and 1 in the inputs and from the record's markers, so
    // both a partial write and a reset to defaults would show.
    p.type = "old type";
    p.content = "old content";
    p.n = 7;
    EXPECT_FALSE(p.Read(in).ok()) << in;
    EXPECT_EQ(p.type, "old type") << in;
    EXPECT_EQ(p.content, "old content") << in;
    EXPECT_EQ(p.n, 7) << in;
  }
}

TEST_P(ReadObjectTest, ManyFields) {
  // More fields than the reader keeps inline.
  std::vector<std::string> values(20);
  std::vector<std::string> keys;
  std::vector<FieldSpec> fields;
  for (int i = 0; i < 20; ++i) keys.push_back(std::string("k").append(std::to_string(i)));
  // Filled in a second loop, once keys has stopped growing: push_back may move the elements, and a
  // pointer or view into them would then dangle. values has its final size from the start, so the
  // addresses taken here hold.
  for (int i = 0; i < 20; ++i) fields.push_back({keys[i], &values[i]});
  // K19 has to fold to the last of the twenty fields, so matching by letter case must also reach
  // beyond the inline part.
  ASSERT_TRUE(ReadObject(R"({"k0":"a","K19":"z","k7":"h"})", fields).ok());
  EXPECT_EQ(values[0], "a");
  EXPECT_EQ(values[19], "z");
  EXPECT_EQ(values[7], "h");
  EXPECT_EQ(values[1], "");
}

// A record with one field of each of the other target types.
struct Typed {
  bool flag = false;
  double real = -1;
  // One marker element tells a list that was not touched from one that was read as [].
  std::vector<std::string> list = {"unset"};
  std::string text = "unset";
  std::vector<std::string> unknown = {"unset"};

  base::Error Read(std::string_view in) {
    const FieldSpec fields[] = {{"flag", &flag}, {"real", &real}, {"list", &list}, {"text", &text}};
    // The third argument receives the keys that match none of the four fields. Only a successful
    // read replaces its contents.
    return ReadObject(in, fields, &unknown);
  }
};

TEST_P(ReadObjectTest, BooleanNumberAndStringListFields) {
  struct Case {
    std::string in;
    bool flag;
    double real;
    std::vector<std::string> list;
    const char* why;
  };
  const std::vector<std::string> unset = {"unset"};
  // A list is replaced as a whole and not extended: "list" followed by "LIST" leaves only ["c"].
  // Numbers too large for an integer are fine for a double field, and one too small for a double
  // becomes 0 without a fault.
  const Case cases[] = {
      {R"({"flag":true,"real":0.5,"list":["a","b"]})", true, 0.5, {"a", "b"}, "all three"},
      {R"({"flag":false})", false, -1, unset, "false"},
      {R"({"flag":true,"flag":false})", false, -1, unset, "last boolean wins"},
      {R"({"flag":true,"flag":null})", true, -1, unset, "null keeps the boolean"},
      {R"({"real":7})", false, 7, unset, "an integer as a double"},
      {R"({"real":-1.25e-2})", false, -0.0125, unset, "sign, fraction and exponent"},
      {R"({"real":1E+2})", false, 100, unset, "capital exponent"},
      {R"({"real":123456789012345678901234567890})", false, 1.2345678901234568e29, unset,
       "beyond int64, nearest double"},
      {R"({"real":1e-400})", false, 0, unset, "underflow to zero"},
      {R"({"list":[]})", false, -1, {}, "empty list"},
      {R"({"list":[ "x" , "" ,"\u00e9\n"] })",
       false,
       -1,
       {"x", "", "\xc3\xa9\n"},
       "whitespace, empty element, escapes"},
      {"{\"list\":[\"a\xffz\",\"" + std::string(100, 'y') + "\"]}",
       false,
       -1,
       {"a\xef\xbf\xbdz", std::string(100, 'y')},
       "invalid UTF-8 and a long element"},
      {R"({"list":["a","b"],"LIST":["c"]})", false, -1, {"c"}, "the last list replaces the first"},
      {R"({"list":["a"],"list":null})", false, -1, {"a"}, "null keeps the list"},
  };
  for (const auto& c : cases) {
    Typed t;
    const base::Error err = t.Read(c.in);
    ASSERT_TRUE(err.ok()) << c.why << ": " << err.text();
    EXPECT_EQ(t.flag, c.flag) << c.why;
    // Compared without a tolerance, so the reader must produce the same double as the compiler
    // does for the literal in the table.
    EXPECT_EQ(t.real, c.real) << c.why;
    EXPECT_EQ(t.list, c.list) << c.why;
  }

  // The fault names the element by its index from zero: in ["a",1,true] the number is list[1], and
  // the later boolean goes unreported. null is refused as an element although it is accepted in
  // place of the whole list. In 01 the 0 is already a complete number, so the 1 is reported as a
  // stray character after the pair.
  const ErrorCase bad[] = {
      {R"({"flag":1})", "json: cannot unmarshal number into field flag of type bool",
       "number for a boolean"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool",
       "string for a boolean"},
      {R"({"flag":[true]})", "json: cannot unmarshal array into field flag of type bool",
       "array for a boolean"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')", "cut literal"},
      {R"({"real":"0.5"})", "json: cannot unmarshal string into field real of type float64",
       "string for a double"},
      {R"({"real":false})", "json: cannot unmarshal bool into field real of type float64",
       "boolean for a double"},
      {R"({"real":1e400})", "json: cannot unmarshal number 1e400 into field real of type float64",
       "beyond a double"},
      {R"({"real":-1e400})", "json: cannot unmarshal number -1e400 into field real of type float64",
       "beyond a double, negative"},
      {R"({"real":01})", "invalid character '1' after object key:value pair", "leading zero"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field list of type []string",
       "string for a list"},
      {R"({"list":{}})", "json: cannot unmarshal object into field list of type []string",
       "object for a list"},
      {R"({"list":["a",1,true]})",
       "json: cannot unmarshal number into field list[1] of type string",
       "number in a list: the first wrong element"},
      {R"({"list":[null]})", "json: cannot unmarshal null into field list[0] of type string",
       "null in a list"},
      {R"({"list":[{"a":["b"]}]})",
       "json: cannot unmarshal object into field list[0] of type string", "object in a list"},
      {R"({"list":[1,"a"x]})", "invalid character 'x' after array element",
       "a syntax fault after a wrong element outranks it"},
      {R"({"list":["a",]})", "invalid character ']' looking for beginning of value",
       "trailing comma"},
      {R"({"list":["a" "b"]})", "invalid character '\"' after array element", "missing comma"},
      {R"({"list":["a")", "unexpected end of JSON input", "cut after an element"},
      {R"({"list":[)", "unexpected end of JSON input", "cut after the bracket"},
      {R"({"list":["a",)", "unexpected end of JSON input", "cut after a comma"},
      {R"({"list":["a\q"]})", "invalid character 'q' in string escape code", "bad escape"},
      {R"({"list":["a"],"flag":1,"x":})", "invalid character '}' looking for beginning of value",
       "a later syntax fault outranks a wrong type"},
  };
  for (const auto& c : bad) {
    Typed t;
    // Set against the default of false, so a failed read that cleared the field would be noticed.
    t.flag = true;
    EXPECT_EQ(t.Read(c.in).text(), c.want) << c.why;
    EXPECT_TRUE(t.flag) << c.why;
    EXPECT_EQ(t.real, -1) << c.why;
    EXPECT_EQ(t.list, unset) << c.why << ": a failed read changes no field";
    EXPECT_EQ(t.unknown, unset) << c.why;
  }

  // Arrays inside a list's element count toward the depth limit: the
  // object and the list are two levels.
  Typed deep;
  // With the object and the list, 9998 nested arrays make 10000 levels, which is still allowed, so
  // the first read reports only the wrong type of the element. The second adds one more bracket,
  // reaches 10001 and gets the depth fault instead.
  const std::string nested = std::string(9998, '[') + std::string(9998, ']');
  EXPECT_EQ(deep.Read(R"({"list":[)" + nested + "]}").text(),
            "json: cannot unmarshal array into field list[0] of type string");
  EXPECT_EQ(deep.Read(R"({"list":[[)" + nested + "]]}").text(), "exceeded max depth");
}

TEST_P(ReadObjectTest, NamesTheKeysThatMatchNoField) {
  struct Case {
    std::string in;
    std::vector<std::string> unknown;
    const char* why;
  };
  const Case cases[] = {
      {R"({"flag":true,"text":"t"})", {}, "every key known"},
      {"null", {}, "null"},
      {"{}", {}, "empty object"},
      {R"({"b":1,"flag":true,"a":{"x":[1]},"b":null,"FLAG":false,"A":2})",
       {"b", "a", "A"},
       "each once, in order of first occurrence, exact spelling (letter case counts)"},
      {R"({"fla":true,"text_":"t"})", {"fla", "text_"}, "near misses are unknown"},
      {"{\"\\u0078\":1,\"k\xff\":2}", {"x", "k\xef\xbf\xbd"}, "keys decoded"},
  };
  for (const auto& c : cases) {
    Typed t;
    const base::Error err = t.Read(c.in);
    ASSERT_TRUE(err.ok()) << c.why << ": " << err.text();
    EXPECT_EQ(t.unknown, c.unknown) << c.why;
  }
  // Without the out-vector nothing is collected, and a read still works.
  std::string text;
  const FieldSpec fields[] = {{"text", &text}};
  ASSERT_TRUE(ReadObject(R"({"x":1,"text":"t"})", fields).ok());
  EXPECT_EQ(text, "t");
}

// Depth counts open objects and arrays, the outermost included: 10000 are
// accepted, 10001 are too deep.
std::string Nested(int depth, bool as_member) {
  std::string s;
  if (as_member) {
    s = R"({"type":"t","x":)";
    --depth;  // the outer object is one level
  }
  // For example, Nested(3, true) has lowered depth to 2 by now and gives {"type":"t","x":[[]]},
  // three levels in all.
  s.append(static_cast<size_t>(depth), '[');
  s.append(static_cast<size_t>(depth), ']');
  if (as_member) s += '}';
  return s;
}

CORVANE_KERNEL_SUITE(DepthTest);

TEST_P(DepthTest, TenThousandLevelsAccepted) {
  EXPECT_TRUE(Valid(Nested(10000, false)));
  EXPECT_FALSE(Valid(Nested(10001, false)));

  std::string out;
  EXPECT_TRUE(AppendRaw(out, Nested(10000, false)).ok());
  // Cleared so that the emptiness check below speaks of the failed call alone and not of the
  // accepted text before it.
  out.clear();
  const base::Error err = AppendRaw(out, Nested(10001, false));
  EXPECT_EQ(err.text(), "exceeded max depth");
  EXPECT_TRUE(out.empty());

  Probe p;
  ASSERT_TRUE(p.Read(Nested(10000, true)).ok());
  EXPECT_EQ(p.type, "t");
  Probe q;
  EXPECT_EQ(q.Read(Nested(10001, true)).text(), "exceeded max depth");
  // "type" stands before the deep value and was read without a fault, yet it must not be stored
  // once the depth fault comes.
  EXPECT_EQ(q.type, "unset");

  // Objects count like arrays.
  std::string objects;
  // Each round opens one object, so the text holds 10000 levels around the number 1. Wrapping it
  // in one more object below gives 10001.
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(10000, '}');
  EXPECT_TRUE(Valid(objects));
  EXPECT_FALSE(Valid("{\"a\":" + objects + "}"));
}

TEST_P(DepthTest, DeepButUnclosedFailsWithoutRecursion) {
  // A million open brackets: the depth fault comes first, nothing recurses.
  EXPECT_FALSE(Valid(std::string(1000000, '[')));
  Probe p;
  // Valid says only yes or no, and unclosed brackets are invalid anyway. The text shows which
  // fault was met first: a scan that ran to the end would report the end of the input instead.
  EXPECT_EQ(p.Read("{\"x\":" + std::string(1000000, '[')).text(), "exceeded max depth");
}

CORVANE_KERNEL_SUITE(ValidTest);

TEST_P(ValidTest, Values) {
  // With an opening quote and 20 letters the escape begins at offset 21, past the first 16 bytes
  // and with less than a full block left. With 14 letters the first backslash is at offset 15, the
  // last byte of a block, and the character it escapes is in the next one. The row with \xff shows
  // that Valid does not check UTF-8 inside strings.
  const std::string good[] = {
      "0",
      "-0.0e+0",
      "1E-5",
      "\"\"",
      "[]",
      "{}",
      " [ { } ] ",
      "true",
      "\"\xff\"",
      R"({"a":{"b":[null,"\u00e9"]}})",
      // Escapes close to the end of the input, after a full block of 16.
      "\"" + std::string(20, 'x') + "\\n\"",
      "\"" + std::string(20, 'x') + "\\u0041\"",
      "\"" + std::string(14, 'x') + "\\\\\\\"" + std::string(20, 'y') + "\"",
  };
  for (const auto& g : good) EXPECT_TRUE(Valid(g)) << g;
  // The first two end before the string is closed. The other two have plenty of text after the
  // fault, so a whole block can be loaded there and the bad escape must still be seen.
  const std::string bad[] = {
      "\"" + std::string(20, 'x') + "\\n",     // cut after an escape
      "\"" + std::string(20, 'x') + "\\u004",  // cut inside \u
      "\"" + std::string(20, 'x') + "\\u00g1" + std::string(20, 'x') + "\"",
      "\"" + std::string(20, 'x') + "\\a" + std::string(20, 'x') + "\"",
  };
  for (const auto& b : bad) EXPECT_FALSE(Valid(b)) << b;
}

CORVANE_KERNEL_SUITE(RoundTripTest);

TEST_P(RoundTripTest, WrittenStringsReadBack) {
  const std::string texts[] = {
      "plain",
      "with \"quotes\" and \\ and \n",
      std::string("nul\0byte", 8),
      "<script>&</script>",
      "\xe2\x80\xa8 \xe2\x80\xa9",
      "中文 😀",
      std::string(1000, 'x') + "\t",
  };
  for (const auto& t : texts) {
    std::string json;
    // The writer is a temporary that lives until the end of this statement, so Close must be part
    // of the same chain. Its output is in json and outlives it.
    ObjectWriter(json).String("content", t).Close();
    Probe p;
    ASSERT_TRUE(p.Read(json).ok()) << json;
    EXPECT_EQ(p.content, t);
  }
}

// The sizes known before writing agree with what is written: a string's
// exactly, a raw value's as a bound; and room reserved for that size is
// used without the string growing beyond it.
TEST(WriterSizeTest, SizesKnownBeforeWriting) {
  // The sizes range from no growth to the largest: 100 control bytes or 100 "<" become six
  // characters each, which with the two quotes makes 602.
  const std::string strings[] = {
      "", "plain text", std::string(1000, 'a'), std::string(100, '\x01'), std::string(100, '<'),
      "\"\\\b\f\n\r\t\x7f", "<>&", "\xE2\x80\xA8\xE2\x80\xA9 \xE2\x82\xAC", "bad \xff\xfe \xC3\x28 \xED\xA0\x80",
      "cut \xE4\xB8", "caf\xC3\xA9 \xF0\x9F\x98\x80", std::string(37, '\x1f') + std::string(33, '&'),
  };
  for (const auto& s : strings) {
    SCOPED_TRACE(s.substr(0, 40));
    std::string out;
    AppendString(out, s);
    EXPECT_EQ(StringSize(s), out.size());
    std::string room = "{";
    // The 1 is for the brace already there. The 64 spare bytes mean that a writer which asks for a
    // little more than the exact size still passes.
    room.reserve(1 + StringSize(s) + 64);
    // reserve may grant more than was asked for, so the capacity actually obtained is kept for the
    // comparison.
    const std::size_t reserved = room.capacity();
    AppendString(room, s);
    EXPECT_EQ(room.substr(1), out);
    EXPECT_EQ(room.capacity(), reserved) << "grew beyond the room made for it";
  }
  // Compacting shrinks the text and escaping makes it grow, so the length of the input is no
  // bound. The row with four "<" is 10 bytes long and comes out as 26: two quotes and four escapes
  // of six.
  const std::string raws[] = {
      "{}", R"({"a" : [1, 2, "<b>&"], "c": null})", "[\"\xE2\x80\xA8\"]", "  \"<<<<\"  ", "[1,\n 2,\r\n 3]",
  };
  for (const auto& r : raws) {
    SCOPED_TRACE(r);
    std::string out;
    ASSERT_TRUE(AppendRaw(out, r).ok());
    // Only a lower limit is checked here: the bound may be larger than the output but must not
    // fall below it.
    EXPECT_GE(RawSizeBound(r), out.size());
  }
}

}  // namespace
}  // namespace corvane::json
