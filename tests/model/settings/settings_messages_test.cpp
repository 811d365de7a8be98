/*
 * Checks how the settings records are read from JSON and written back. Each record's deserialize
 * returns a result that holds either the value or an error, and that error's display() text is
 * compared word for word. Records are read as objects, with keys in any order and unknown keys
 * skipped, or as arrays that hold every field in order, and optional fields may be left out or
 * given as null. Written text is compared byte for byte, and the URLs in ConnectionConfig are kept
 * in their parsed, normalized form.
 */
#include "model/settings/settings_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::model::settings {
namespace {

// The reader's message without the place it appends (" at line L column C").
template <class T>
std::string error_of(std::string_view text) {
  // The result tests true on success; on failure, error().display() gives the reason followed by
  // the place where the reader stopped.
  auto r = T::deserialize(text);
  // A read that succeeds is reported as the fixed text "(read)", so a case that expects an error
  // fails with a readable mismatch and error() is never called on a value.
  if (r) return "(read)";
  std::string e = r.error().display();
  if (auto at = e.rfind(" at line "); at != std::string::npos) e.resize(at);
  return e;
}

// All four texts must give the same record: keys in another order, a null device_id that equals
// leaving it out, the four-element array form, and an unknown key whose nested object is skipped.
TEST(UpdateInfoTest, ReadsObjectsAndTheFullArrayForm) {
  const UpdateInfo expected{"6.0", "ab", "u", std::nullopt};
  for (
      const char* text : {
          R"({"latest_version":"6.0","latest_version_hash":"ab","latest_version_url":"u"})",
          R"({"latest_version_url":"u","device_id":null,"latest_version":"6.0","latest_version_hash":"ab"})",
          R"( ["6.0","ab","u",null] )",
          R"({"latest_version":"6.0","latest_version_hash":"ab","latest_version_url":"u","x":{"y":[1]}})",
      }) {
    SCOPED_TRACE(text);
    auto r = UpdateInfo::deserialize(text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, expected);
  }
  // In the array form device_id is the fourth element, and latest_version_url is kept as plain
  // text with no URL check, unlike ConnectionConfig's fields.
  auto with_device = UpdateInfo::deserialize(R"(["6.0","ab","not a url","dvc_1"])");
  ASSERT_TRUE(with_device);
  EXPECT_EQ(with_device->device_id, "dvc_1");
  EXPECT_EQ(with_device->latest_version_url, "not a url");
}

TEST(SettingsMessagesTest, RefusalsNameTheFaultOfEachRecord) {
  struct Case {
    const char* what;
    std::string error;
    std::string expected;
  };
  // Each error is computed when the array is built. An array form must hold exactly the field
  // count: a short array names the expected count, and an extra element is reported as trailing
  // characters rather than as a wrong length.
  const Case cases[] = {
      {"update array one short", error_of<UpdateInfo>(R"(["6.0","ab","u"])"),
       "invalid length 3, expected struct UpdateInfo with 4 elements"},
      {"update device_id twice",
       error_of<UpdateInfo>(
           R"({"device_id":null,"latest_version":"1","latest_version_hash":"h","latest_version_url":"u","device_id":"d"})"),
       "duplicate field `device_id`"},
      {"update version a number",
       error_of<UpdateInfo>(
           R"({"latest_version":6,"latest_version_hash":"h","latest_version_url":"u"})"),
       "invalid type: integer `6`, expected a string"},
      {"update not an object", error_of<UpdateInfo>("true"),
       "invalid type: boolean `true`, expected struct UpdateInfo"},
      {"migrate first missing field", error_of<MigrateDevice>(R"({"device_id":"x"})"),
       "missing field `new_device_id`"},
      {"migrate array short", error_of<MigrateDevice>(R"(["n"])"),
       "invalid length 1, expected struct MigrateDevice with 2 elements"},
      {"get keys not a list", error_of<GetSettings>(R"({"keys":"log_level","device_id":"x"})"),
       "invalid type: string \"log_level\", expected a sequence"},
      {"get device missing", error_of<GetSettings>(R"({"keys":[]})"), "missing field `device_id`"},
      {"set element bad value",
       error_of<SetSettings>(
           R"({"settings":[{"key":"a","value":"1"},{"key":"max_events","value":100}],"device_id":"x"})"),
       "invalid type: integer `100`, expected a string"},
      {"set settings missing", error_of<SetSettings>(R"({"device_id":"x"})"),
       "missing field `settings`"},
      {"key value number", error_of<SettingsKeyValue>(R"({"key":"max_events","value":100})"),
       "invalid type: integer `100`, expected a string"},
      {"key value object", error_of<SettingsKeyValue>(R"({"key":"k","value":{}})"),
       "invalid type: map, expected a string"},
      {"key value array needs both", error_of<SettingsKeyValue>(R"(["proxy"])"),
       "invalid length 1, expected struct SettingsKeyValue with 2 elements"},
      {"key value trailing element", error_of<SettingsKeyValue>(R"(["k",null,1])"),
       "trailing characters"},
      {"config sockets without scheme", error_of<ConnectionConfig>(R"({"sockets_url":"socket"})"),
       "relative URL without a base: \"socket\""},
      {"config sockets a number", error_of<ConnectionConfig>(R"({"sockets_url":5})"),
       "invalid type: integer `5`, expected a string"},
      {"config quote in rejected text", error_of<ConnectionConfig>(R"({"dorvale_url":"a\"b\\c"})"),
       R"(relative URL without a base: "a\"b\\c")"},
      {"config empty https host", error_of<ConnectionConfig>(R"({"dorvale_url":"https://"})"),
       "empty host: \"https://\""},
      {"config port out of range", error_of<ConnectionConfig>(R"(["http://h:70000/",null])"),
       "invalid port number: \"http://h:70000/\""},
      {"config array short", error_of<ConnectionConfig>(R"([null])"),
       "invalid length 1, expected struct ConnectionConfig with 2 elements"},
      {"config trailing text", error_of<ConnectionConfig>("{} x"), "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error, c.expected);
  }
  // An unclosed object must fail, but its message is not fixed here.
  EXPECT_NE(error_of<ConnectionConfig>("{"), "(read)");
}

TEST(SettingsMessagesTest, ReadsSettingsRequests) {
  // The unknown key "extra" is skipped, and keys keeps the order the list was written in.
  auto get = GetSettings::deserialize(R"({"keys":["log_level","x"],"device_id":"d","extra":1})");
  ASSERT_TRUE(get) << get.error().display();
  EXPECT_EQ(get->keys, (std::vector<std::string>{"log_level", "x"}));
  EXPECT_EQ(get->device_id, "d");

  auto empty = SetSettings::deserialize(R"({"settings":[],"device_id":"x"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->settings.empty());

  // Elements of settings may mix the object and array forms; a missing value key and a null array
  // element both read as nullopt.
  auto set = SetSettings::deserialize(
      R"({"device_id":"x","settings":[{"key":"max_events","value":"100"},{"key":"proxy"},["a",null]]})");
  ASSERT_TRUE(set) << set.error().display();
  ASSERT_EQ(set->settings.size(), 3u);
  EXPECT_EQ(set->settings[0], (SettingsKeyValue{"max_events", "100"}));
  EXPECT_EQ(set->settings[1], (SettingsKeyValue{"proxy", std::nullopt}));
  EXPECT_EQ(set->settings[2], (SettingsKeyValue{"a", std::nullopt}));
}

TEST(SettingsKeyValueTest, WritesExactlyKeyThenValue) {
  // The value key is written even when absent, as null, always after key.
  EXPECT_EQ((SettingsKeyValue{"proxy", std::nullopt}).serialize(),
            R"({"key":"proxy","value":null})");
  // Quotes, backslashes and newlines in either field are written escaped.
  EXPECT_EQ((SettingsKeyValue{"p\"ath", "C:\\Temp\n"}).serialize(),
            R"({"key":"p\"ath","value":"C:\\Temp\n"})");
  // Reading an object without value and writing it back adds "value":null, so the written text
  // differs from the text read.
  auto read_back = SettingsKeyValue::deserialize(R"({"key":"proxy"})");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->serialize(), R"({"key":"proxy","value":null})");
}

TEST(MigrateDeviceTest, IsForDeviceComparesBytesExactly) {
  // The first argument is new_device_id and the second is device_id, as the read at the end shows;
  // is_for_device matches against device_id.
  const MigrateDevice m{"dvc_new", "dvc_abc"};
  EXPECT_TRUE(m.is_for_device("dvc_abc"));
  // Other case, a trailing space, a prefix, an extension and the empty string all fail, so the
  // match is neither case-folded nor trimmed nor partial.
  for (const char* other : {"DVC_ABC", "dvc_abc ", "dvc_ab", "", "dvc_abcd"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(m.is_for_device(other));
  }
  auto read = MigrateDevice::deserialize(R"({"new_device_id":"n","device_id":"o"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (MigrateDevice{"n", "o"}));
}

TEST(ConnectionConfigTest, BothUrlsAreOptionalAndKeptParsed) {
  for (const char* text : {"{}", R"({"dorvale_url":null,"sockets_url":null})", "[null,null]"}) {
    SCOPED_TRACE(text);
    auto r = ConnectionConfig::deserialize(text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->dorvale_url);
    EXPECT_FALSE(r->sockets_url);
  }
  // The unknown key "other" is skipped, and both URLs are parsed on read.
  auto r = ConnectionConfig::deserialize(
      R"({"dorvale_url":"HTTPS://Api.Example.COM:443","sockets_url":"wss://s.example.com/v2/./device","other":1})");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->dorvale_url);
  // Scheme and host are lower-cased, the default port 443 is dropped, and the empty path is
  // written as "/".
  EXPECT_EQ(r->dorvale_url->href(), "https://api.example.com/");
  ASSERT_TRUE(r->sockets_url);
  // The "./" segment is removed from the path.
  EXPECT_EQ(r->sockets_url->href(), "wss://s.example.com/v2/device");
}

}  // namespace
}  // namespace quarn::model::settings

namespace quarn::model::settings {
namespace {

// The exact text: the backend checks the signature over it byte for byte.
// The data a migration reply signs: keys in byte order, whatever the backend's ids hold.
TEST(ChannelFrameText, MigrationAcknowledgementData) {
  // Fields are given as device_id, event, new_device_id, status. In the second case the quote, the
  // newline and the control byte 0x02 are written escaped, and the ill-formed trailing byte is
  // written as the three bytes shown.
  struct Case {
    const char* name;
    MigrateDeviceAck ack;
    std::string text;
  } cases[] = {
      {"pending",
       {"dvc_old", "Starting migration", "dvc_new", "pending"},
       R"({"device_id":"dvc_old","event":"Starting migration","new_device_id":"dvc_new",)"
       R"("status":"pending"})"},
      {"ids with quotes, controls and ill-formed UTF-8",
       {"a\"b", "Migration successful", std::string("n\n\x02\xC0", 4), "success"},
       R"({"device_id":"a\"b","event":"Migration successful","new_device_id":"n\n\u0002)"
       "\xEF\xBF\xBD"
       R"(","status":"success"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ack.serialize(), c.text);
  }
}

}  // namespace
}  // namespace quarn::model::settings
