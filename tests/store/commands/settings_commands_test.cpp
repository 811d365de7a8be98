// The settings subcommands, run through the built executable against a database in a temporary
// data folder: their exact texts, streams and exit codes.

#include "store/commands/settings_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "core/crypto/base64.h"
#include "core/crypto/device_keypair.h"
#include "core/panic.h"
#include "support/core/access_lists.h"
#include "support/core/agent_process.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::commands {
namespace {

using quarn::testing::AgentProcess;
using quarn::testing::TempDatabase;

struct CommandRun {
  int code = -1;
  std::string out, err;
};

CommandRun run_agent(const std::filesystem::path& data_dir, std::vector<std::string> args) {
  AgentProcess agent({.args = std::move(args), .data_dir = data_dir});
  CommandRun r;
  auto code = agent.wait_for_exit(std::chrono::seconds(60));
  EXPECT_TRUE(code.has_value()) << "the command did not end";
  r.code = code.value_or(-1);
  r.out = agent.stdout_text();
  r.err = agent.stderr_text();
  return r;
}

class SettingsCommandsTest : public ::testing::Test {
 protected:
  CommandRun run(std::vector<std::string> args) { return run_agent(db_.dir(), std::move(args)); }
  // One command that must succeed with exactly `out` on standard output.
  void expect_ok(std::vector<std::string> args, const std::string& out) {
    CommandRun r = run(std::move(args));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  // One command that must fail with exactly `err` on standard error.
  void expect_error(std::vector<std::string> args, const std::string& err) {
    CommandRun r = run(std::move(args));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  std::optional<std::string> stored(const std::string& key) {
    auto rows = db_.query("SELECT value FROM settings WHERE key = '" + key + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }

  TempDatabase db_;
};

TEST_F(SettingsCommandsTest, GetSetting) {
  db_.exec(
      "INSERT INTO settings VALUES ('log_level', 'debug'), ('empty', ''), "
      "('device_keypair_pem', 'c2VjcmV0LWtleS1tYXRlcmlhbA'), ('path', 'C:\\Temp')");
  expect_ok({"get-setting", "log_level"}, "debug\n");
  expect_ok({"get-setting", "path"}, "C:\\Temp\n");
  expect_error({"get-setting", "max_events"}, "Setting 'max_events' not found\n");
  expect_error({"get-setting", "empty"}, "Setting 'empty' not found\n");

  CommandRun secret = run({"get-setting", "device_keypair_pem"});
  EXPECT_EQ(secret.code, 1);
  EXPECT_EQ(secret.out, "");
  EXPECT_NE(secret.err.find("device_keypair_pem"), std::string::npos);
  EXPECT_NE(secret.err.find("not shown"), std::string::npos);
  EXPECT_EQ(secret.err.find("c2VjcmV0"), std::string::npos);
}

TEST_F(SettingsCommandsTest, SetSetting) {
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string text;  // standard output on success, standard error on failure
  };
  const std::string valid_key = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";
  const Step steps[] = {
      {{"set-setting", "max_events", "50"}, 0, "Setting 'max_events' set to '50'\n"},
      {{"set-setting", "max_events", "50"},
       1,
       "Couldn't change setting 'max_events': Setting 'max_events' already set to '50'\n"},
      {{"set-setting", "max_events", "0"},
       1,
       "Couldn't change setting 'max_events': Invalid max_events, expects an int in the range "
       "1..=255, got: 0\n"},
      {{"set-setting", "proxy", "http://user:pw@proxy:3128"},
       1,
       "Couldn't change setting 'proxy': Invalid key: proxy\n"},
      {{"set-setting", "nonsense", "1"},
       1,
       "Couldn't change setting 'nonsense': Invalid key: nonsense\n"},
      {{"set-setting", "log_level", "debug"}, 0, "Setting 'log_level' set to 'debug'\n"},
      {{"set-setting", "release_channel", ""}, 0, "Setting 'release_channel' set to ''\n"},
      {{"set-setting", "dorvale_public_key", valid_key},
       0,
       "Setting 'dorvale_public_key' set to '" + valid_key + "'\n"},
      {{"set-setting", "dorvale_public_key", valid_key},
       0,
       "Setting 'dorvale_public_key' set to '" + valid_key + "'\n"},
      {{"set-setting", "dorvale_public_key_id", "key-1"},
       0,
       "Setting 'dorvale_public_key_id' set to 'key-1'\n"},
      {{"set-setting", "dorvale_public_key_id", "key-1"},
       0,
       "Setting 'dorvale_public_key_id' set to 'key-1'\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[1] + " " + s.args[2]);
    if (s.code == 0) {
      expect_ok(s.args, s.text);
    } else {
      expect_error(s.args, s.text);
    }
  }
  EXPECT_EQ(stored("max_events"), "50");
  EXPECT_EQ(stored("log_level"), "debug");
  EXPECT_EQ(stored("proxy"), std::nullopt);
  EXPECT_EQ(stored("dorvale_public_key"), valid_key);
  EXPECT_EQ(stored("dorvale_public_key_id"), "key-1");
}

// The clean-up deletes old folders in the download location, and a step run as the console user
// is let through the folders above its own: the location must be a folder of its own.
TEST_F(SettingsCommandsTest, SetSettingTakesOnlyADownloadLocationOfItsOwn) {
  namespace fs = std::filesystem;
  const fs::path data = db_.dir();
  fs::create_directories(data / "Downloads");
  quarn::testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "downloads");
  fs::create_directory_symlink(data, elsewhere / "to-data");
  fs::create_directory_symlink("/etc", elsewhere / "to-etc");
  fs::create_directory_symlink(data / "Downloads", elsewhere / "to-downloads");
  // A folder of its own below a system tree, which any account can make in /var/tmp.
  std::optional<quarn::testing::TempDir> below_var;
  {
    quarn::testing::ScopedEnv in_var_tmp("TMPDIR", "/var/tmp");
    below_var.emplace();
  }
  // The refusal says why after the value.
  const std::string kProtected = "it is the data folder, holds it or is a system folder";
  struct Case {
    std::string location;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      // System folders and everything below them.
      {"/", kProtected},
      {"/root", kProtected},
      {"/var/log", kProtected},
      {"/usr/local", kProtected},
      {below_var->path().string(), kProtected},
      {"/var/lib/dpkg", kProtected},
      {"/var/lib/../log", kProtected},
      {(elsewhere / "to-etc").string(), kProtected},
      // Folders that hold everyone's folders, themselves.
      {"/home", kProtected},
      {"/opt", kProtected},
      {"/srv/", kProtected},
      {"/tmp", kProtected},
      // The data folder, the folders that hold it, and the ways of naming it.
      {data.string(), kProtected},
      {data.string() + "/", kProtected},
      {(data / "Downloads" / "..").string(), kProtected},
      {data.parent_path().string(), kProtected},
      {(elsewhere / "to-data").string(), kProtected},
      // Folders of their own.
      {(data / "Downloads").string(), ""},
      {(elsewhere / "downloads").string(), ""},
      // A link is not followed, even to a folder of its own.
      {(elsewhere / "to-downloads").string(),
       "'" + (elsewhere / "to-downloads").string() + "' is a link"},
  };
  std::optional<std::string> last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ASSERT_TRUE(fs::is_directory(c.location));  // refused for what it is, not for being absent
    if (c.reason.empty()) {
      expect_ok({"set-setting", "download_location", c.location},
                "Setting 'download_location' set to '" + c.location + "'\n");
      last = c.location;
    } else {
      expect_error({"set-setting", "download_location", c.location},
                   "Couldn't change setting 'download_location': Invalid download location, "
                   "expects absolute path, got: " +
                       c.location + ": " + c.reason + "\n");
    }
    EXPECT_EQ(stored("download_location"), last);
  }
}

// An absolute path of a folder that exists is refused for what the trust rule finds on its way:
// the operator reads the rule's reason after the refusal, on its one line, escaped as the value
// is, and nothing is stored.
TEST_F(SettingsCommandsTest, SetSettingSaysWhyADownloadLocationIsRefused) {
  namespace fs = std::filesystem;
  quarn::testing::TempDir base;
  const auto folder = [&](const fs::path& p, unsigned mode) {
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p.string();
  };
  const std::string group = folder(base / "group", 0775);
  folder(base / "shared", 0775);
  const std::string below_shared = folder(base / "shared" / "dl", 0700);
  const std::string inherits = folder(base / "inherits", 0700);
  quarn::testing::set_access_list(inherits, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---",
                                  quarn::testing::ListKind::Default);
  // Named with a line separator, which is no control character but is shown escaped.
  const std::string odd = folder(base / (std::string("a\xe2\x80\xa8") + "b"), 0770);
  const std::string odd_shown = (base / "a\\u{2028}b").string();
  const std::string missing = (base / "missing").string();
  struct Case {
    std::string location;
    std::string shown;
    std::string reason;
  };
  const Case cases[] = {
      {group, group, "'" + group + "' may be written by other accounts (mode 0775)"},
      {below_shared, below_shared,
       "'" + (base / "shared").string() + "' may be written by other accounts (mode 0775)"},
      {inherits, inherits,
       "'" + inherits +
           "' may be written by other accounts (its default access list lets user id 65534 "
           "write)"},
      {odd, odd_shown, "'" + odd_shown + "' may be written by other accounts (mode 0770)"},
      {missing, missing, "'" + missing + "': No such file or directory (2)"},
      {"Downloads", "Downloads", "it is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    expect_error({"set-setting", "download_location", c.location},
                 "Couldn't change setting 'download_location': Invalid download location, "
                 "expects absolute path, got: " +
                     c.shown + ": " + c.reason + "\n");
    EXPECT_EQ(stored("download_location"), std::nullopt);
  }
  // A text that is no plain line is refused for that alone, the path not looked at.
  expect_error({"set-setting", "download_location", group + "\xc2\x85"},
               "Couldn't change setting 'download_location': Invalid download_location, expects "
               "a text without control characters, got: " +
                   group + "\\u{85}\n");
}

TEST_F(SettingsCommandsTest, SetSettingRefusesABackendKeyTheAgentCouldNotUse) {
  const std::string prefix =
      "Couldn't change setting 'dorvale_public_key': Invalid dorvale_public_key, expects the "
      "standard base64 of a 32-byte Ed25519 public key, got: ";
  const struct {
    std::string bad;
    std::string shown;
  } cases[] = {
      {"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik",
       "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik"},
      // A trailing line feed, shown escaped.
      {"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=\n",
       "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=\\n"},
      {"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2g==",
       "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2g=="},
      {"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik-",
       "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    expect_error({"set-setting", "dorvale_public_key", c.bad}, prefix + c.shown + "\n");
  }
  EXPECT_EQ(stored("dorvale_public_key"), std::nullopt);
}

// Values that would be stored and then fail at every attempt of the agent, for ever.
TEST_F(SettingsCommandsTest, SetSettingRefusesValuesTheAgentCouldNeverUse) {
  struct Case {
    std::string key;
    std::string value;
    std::string reason;
  };
  const Case cases[] = {
      {"dorvale_url", "htps://backend.example/",
       "Invalid dorvale_url, expects an http or https URL, got: htps://backend.example/"},
      {"sockets_url", "https://backend.example/v2/device",
       "Invalid sockets_url, expects a ws or wss URL, got: https://backend.example/v2/device"},
      {"dorvale_public_key_id", "",
       "Invalid dorvale_public_key_id, expects a non-empty text without control characters, "
       "got: "},
      {"dorvale_public_key_id", "key-1\r\nX-Other: 1",
       "Invalid dorvale_public_key_id, expects a non-empty text without control characters, "
       "got: key-1\\r\\nX-Other: 1"},
      // "." and ".." would name the release-channels folder, or the one above it, in the
      // manifest's address; other texts of dots are channels like any.
      {"release_channel", "..",
       "Invalid release_channel, expects a text other than '.' and '..', got: .."},
      {"release_channel", ".",
       "Invalid release_channel, expects a text other than '.' and '..', got: ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    expect_error({"set-setting", c.key, c.value},
                 "Couldn't change setting '" + c.key + "': " + c.reason + "\n");
    EXPECT_EQ(stored(c.key), std::nullopt);
  }
}

// A refusal goes to standard error, and from there often into a log: the value it shows, and the
// key, cannot start a line of their own or drive the terminal, whatever they hold.
TEST_F(SettingsCommandsTest, SetSettingShowsARefusedTextEscaped) {
  const std::string forged = "2026-01-01 00:00:00 [INFO] -> forged line";
  const struct {
    std::string key;
    std::string value;
    std::string err;
  } cases[] = {
      {"dorvale_url", "https://h/\r" + forged,
       "Couldn't change setting 'dorvale_url': Invalid url, expects a valid url, got: "
       "https://h/\\r" +
           forged},
      {"dorvale_url", "https://h/\x1b[2J\n" + forged,
       "Couldn't change setting 'dorvale_url': Invalid url, expects a valid url, got: "
       "https://h/\\x1b[2J\\n" +
           forged},
      // A URL that reads (its path takes the other characters encoded) and is refused for its
      // scheme; the line separator ends a line for some readers.
      {"sockets_url", "https://h/\xe2\x80\xa8" + forged,
       "Couldn't change setting 'sockets_url': Invalid sockets_url, expects a ws or wss URL, "
       "got: https://h/\\u{2028}" +
           forged},
      // C1 controls are control characters like the others: NEL ends a line for some readers,
      // CSI drives a terminal as ESC [ does.
      {"dorvale_url", "https://h/\xc2\x85" + forged,
       "Couldn't change setting 'dorvale_url': Invalid url, expects a valid url, got: "
       "https://h/\\u{85}" +
           forged},
      {"release_channel",
       "beta\xc2\x9b"
       "2J\xc2\x85" +
           forged,
       "Couldn't change setting 'release_channel': Invalid release_channel, expects a text "
       "without control characters, got: beta\\u{9b}2J\\u{85}" +
           forged},
      {"dorvale_public_key_id", "key-1\xc2\x85" + forged,
       "Couldn't change setting 'dorvale_public_key_id': Invalid dorvale_public_key_id, expects a "
       "non-empty text without control characters, got: key-1\\u{85}" +
           forged},
      {"max_events\n" + forged, "5",
       "Couldn't change setting 'max_events\\n" + forged + "': Invalid key: max_events\\n" +
           forged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    CommandRun r = run({"set-setting", c.key, c.value});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("2026-01-01")) << line;
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(stored("dorvale_url"), std::nullopt);
  EXPECT_EQ(stored("sockets_url"), std::nullopt);
  EXPECT_EQ(stored("release_channel"), std::nullopt);
  EXPECT_EQ(stored("dorvale_public_key_id"), std::nullopt);
}

// A text setting goes into request headers, URLs and paths, and is shown back as text: bytes
// that are not UTF-8 are refused, each key with its own text (the bytes shown escaped), and the
// stored value stays.
TEST_F(SettingsCommandsTest, SetSettingRefusesTextThatIsNotUtf8) {
  quarn::testing::TempDir folders;
  const std::string folder = (folders / "downloads").string();
  std::filesystem::create_directory(folder);
  const struct Form {
    std::string bytes;
    std::string shown;
  } forms[] = {
      {"\x80", "\\x80"},                    // a lone continuation byte
      {"\xC0\xAF", "\\xc0\\xaf"},           // "/" written in two bytes (overlong)
      {"\xE2\x82", "\\xe2\\x82"},           // a sequence cut short
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate (U+D800)
  };
  struct Key {
    std::string key;
    std::string stored;                                      // the value kept
    std::function<std::string(const std::string&)> value;    // around the bad bytes
    std::function<std::string(const std::string&)> refusal;  // given the bytes as shown
  };
  const std::string no_controls = ", expects a text without control characters, got: ";
  const Key keys[] = {
      {"download_location", folder, [&](const std::string& b) { return folder + "-" + b; },
       [&](const std::string& b) {
         return "Invalid download_location" + no_controls + folder + "-" + b;
       }},
      {"release_channel", "stable", [](const std::string& b) { return "beta" + b; },
       [&](const std::string& b) { return "Invalid release_channel" + no_controls + "beta" + b; }},
      {"updater_release_channel", "stable", [](const std::string& b) { return "beta" + b; },
       [&](const std::string& b) {
         return "Invalid updater_release_channel" + no_controls + "beta" + b;
       }},
      {"dorvale_url", "https://backend.example/",
       [](const std::string& b) { return "https://backend.example/" + b; },
       [](const std::string& b) {
         return "Invalid url, expects a valid url, got: https://backend.example/" + b;
       }},
      {"sockets_url", "wss://backend.example/v2/device",
       [](const std::string& b) { return "wss://backend.example/v2/" + b; },
       [](const std::string& b) {
         return "Invalid url, expects a valid url, got: wss://backend.example/v2/" + b;
       }},
      {"dorvale_public_key_id", "key-1", [](const std::string& b) { return "key-" + b; },
       [](const std::string& b) {
         return "Invalid dorvale_public_key_id, expects a non-empty text without control "
                "characters, got: key-" +
                b;
       }},
  };
  for (const Key& k : keys) {
    db_.exec("INSERT OR REPLACE INTO settings VALUES ('" + k.key + "', '" + k.stored + "')");
    for (const Form& f : forms) {
      const std::string value = k.value(f.bytes);
      SCOPED_TRACE(k.key + " = " + k.value(f.shown));
      // A folder of that name exists: only its name is wrong.
      if (k.key == "download_location") std::filesystem::create_directory(value);
      expect_error({"set-setting", k.key, value},
                   "Couldn't change setting '" + k.key + "': " + k.refusal(f.shown) + "\n");
      EXPECT_EQ(stored(k.key), k.stored);
    }
  }
  // A connection configuration is JSON, whose reader refuses such bytes in its strings.
  for (const Form& f : forms) {
    SCOPED_TRACE(f.shown);
    CommandRun r = run({"set-setting", "new_connection_config",
                        R"({"dorvale_url":"https://a.example/)" + f.bytes + R"("})"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("Couldn't change setting 'new_connection_config': Could not parse "
                          "new_connection_config: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(stored("new_connection_config"), std::nullopt);
  }
}

TEST_F(SettingsCommandsTest, RemoveSetting) {
  db_.exec("INSERT INTO settings VALUES ('device_id', 'dvc_1'), ('max_events', '5')");
  expect_ok({"remove-setting", "x"}, "Setting 'x' was removed\n");
  expect_ok({"remove-setting", "device_id"}, "Setting 'device_id' was removed\n");
  EXPECT_EQ(stored("device_id"), std::nullopt);
  EXPECT_EQ(stored("max_events"), "5");
}

TEST_F(SettingsCommandsTest, GetAllSettings) {
  expect_ok({"get-all-settings"}, "{}\n");

  db_.exec("INSERT INTO settings VALUES ('a', '1'), ('b', 'C:\\Temp')");
  CommandRun two = run({"get-all-settings"});
  EXPECT_EQ(two.code, 0);
  EXPECT_TRUE(two.out == "{\n  \"a\": \"1\",\n  \"b\": \"C:\\\\Temp\"\n}\n" ||
              two.out == "{\n  \"b\": \"C:\\\\Temp\",\n  \"a\": \"1\"\n}\n")
      << two.out;

  db_.exec(
      "DELETE FROM settings; INSERT INTO settings VALUES ('device_keypair_pem', 'c2VjcmV0'), "
      "('has_registered_device_id', 'dvc_1'), ('dorvale_public_key', 'k'), ('nothing', NULL), "
      "('q', 'say \"hi\"' || char(10) || 'é')");
  CommandRun all = run({"get-all-settings"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out.find("device_keypair_pem"), std::string::npos);
  EXPECT_EQ(all.out.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(all.out.find("nothing"), std::string::npos);
  EXPECT_NE(all.out.find("  \"has_registered_device_id\": \"dvc_1\""), std::string::npos);
  EXPECT_NE(all.out.find("  \"dorvale_public_key\": \"k\""), std::string::npos);
  EXPECT_NE(all.out.find("  \"q\": \"say \\\"hi\\\"\\n\xC3\xA9\""), std::string::npos) << all.out;

  // A C1 control or a line separator, which would end the line or drive the terminal, is
  // written as JSON's escape; the characters around it (and in every other value) stay as
  // they are.
  db_.exec(
      "DELETE FROM settings; INSERT INTO settings VALUES ('dorvale_url', "
      "'https://a' || char(133) || '.example/'), ('sockets_url', 'wss://s/' || char(155) || "
      "'2J'), ('r', 'x' || char(8232) || 'y' || char(8233) || "
      "'\xC3\xA9\xE2\x82\xAC\xC2\xA0\xC2\xBF')");
  CommandRun escaped = run({"get-all-settings"});
  EXPECT_EQ(escaped.code, 0);
  EXPECT_EQ(escaped.out,
            "{\n  \"dorvale_url\": \"https://a\\u0085.example/\",\n  \"r\": "
            "\"x\\u2028y\\u2029\xC3\xA9\xE2\x82\xAC\xC2\xA0\xC2\xBF\",\n  \"sockets_url\": "
            "\"wss://s/\\u009b2J\"\n}\n");
  EXPECT_EQ(stored("dorvale_url"), "https://a\xC2\x85.example/");
}

TEST_F(SettingsCommandsTest, ResetDevice) {
  const std::string text =
      "Device was reset ('device_id', 'device_keypair_pem' and 'has_registered_device_id' will "
      "be regenerated on next run)\n";
  expect_ok({"reset-device"}, text);
  db_.exec(
      "INSERT INTO settings VALUES ('device_id', 'd'), ('device_keypair_pem', 'k'), "
      "('has_registered_device_id', 'd'), ('new_device_id', 'n'), ('max_events', '5')");
  expect_ok({"reset-device"}, text);
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM settings"), 2);
  EXPECT_EQ(stored("new_device_id"), "n");
}

TEST(SettingsCommandsNoSchemaTest, AnUnmigratedDatabaseFileGivesEachCommandsError) {
  TempDatabase db(/*migrate=*/false);
  db.exec("PRAGMA user_version = 0");  // an empty database file
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  const Case cases[] = {
      {{"set-setting", "max_events", "5"}, "Couldn't change setting 'max_events': "},
      {{"remove-setting", "max_events"}, "Couldn't remove the setting 'max_events': "},
      {{"get-all-settings"}, "Couldn't retrieve settings: "},
      {{"reset-device"}, "Couldn't reset the device: "},
  };
  // Each error also says what to do, naming the store.
  const std::string hint = " (the agent has not created its store in " +
                           (db.dir() / "KIVLumoAgent.db").string() +
                           " yet: start the agent once, then change the settings)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CommandRun r = run_agent(db.dir(), c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.prefix + "no such table: settings")) << r.err;
    EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
  }
  CommandRun get = run_agent(db.dir(), {"get-setting", "max_events"});
  EXPECT_EQ(get.code, 1);
  EXPECT_EQ(get.err, "Setting 'max_events' not found" + hint);
}

// Before the agent's first start there is no folder or no store: every command says which and
// what to do, at once, and creates nothing.
TEST(SettingsCommandsNoStoreTest, AMissingFolderOrStoreIsNamedAndNothingIsCreated) {
  quarn::testing::TempDir parent;
  const std::filesystem::path missing_folder = parent.path() / "data";
  quarn::testing::TempDir empty_folder;
  struct Case {
    const char* name;
    std::filesystem::path data_dir;
    std::string err;
  } cases[] = {
      {"no data folder", missing_folder,
       "The data folder " + missing_folder.string() +
           " does not exist: start the agent once (it creates the folder and its store), then "
           "change the settings\n"},
      {"no database file", empty_folder.path(),
       "The agent's store " + (empty_folder.path() / "KIVLumoAgent.db").string() +
           " does not exist: start the agent once (it creates the store), then change the "
           "settings\n"},
  };
  const std::vector<std::vector<std::string>> commands = {{"get-setting", "dorvale_url"},
                                                          {"set-setting", "max_events", "5"},
                                                          {"remove-setting", "max_events"},
                                                          {"get-all-settings"},
                                                          {"reset-device"}};
  for (const Case& c : cases) {
    for (const auto& args : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[0]);
      const auto started = std::chrono::steady_clock::now();
      CommandRun r = run_agent(c.data_dir, args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing_folder));
  EXPECT_TRUE(std::filesystem::is_empty(empty_folder.path()));
}

// Console mode runs init_database: the first start stores a new identity and the built-in
// addresses, and the next start keeps them. (Without a registration token file each start ends
// at the registration, after the store is up.)
TEST(ConsoleStartTest, SeedsTheIdentityOnceAndKeepsIt) {
  quarn::testing::TempDir data;
  auto start_and_stop = [&] {
    AgentProcess agent({.data_dir = data.path()});
    EXPECT_EQ(agent.wait_for_exit(std::chrono::seconds(60)), 101) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find("Unable to read required token file"), std::string::npos)
        << agent.stderr_text();
  };
  start_and_stop();
  CommandRun id = run_agent(data.path(), {"get-setting", "device_id"});
  ASSERT_EQ(id.code, 0);
  EXPECT_TRUE(std::regex_match(id.out, std::regex("dvc_[0-9a-f]{32}\n"))) << id.out;
  CommandRun all = run_agent(data.path(), {"get-all-settings"});
  EXPECT_NE(all.out.find("\"dorvale_url\": \"https://"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\"sockets_url\": \"wss://"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("device_keypair_pem"), std::string::npos);

  start_and_stop();
  EXPECT_EQ(run_agent(data.path(), {"get-setting", "device_id"}).out, id.out);
}

}  // namespace
}  // namespace quarn::store::commands

// The settings module's identity helpers and built-in defaults.
namespace quarn::store::commands {
namespace {

using quarn::testing::CaptureLogger;

// Gives 0, 1, 2, ... as "random" bytes, continuing across calls.
core::crypto::SecureRandomFn counting_source() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::size_t n) -> core::Result<core::crypto::Bytes> {
    core::crypto::Bytes out(n);
    for (auto& b : out) b = (*next)++;
    return out;
  };
}

core::crypto::SecureRandomFn failing_source() {
  return [](std::size_t) -> core::Result<core::crypto::Bytes> {
    return core::fail("entropy source unavailable");
  };
}

std::string panic_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Panic& p) {
    return p.message();
  }
  return "(no panic)";
}

TEST(DeviceIdTest, IsDvcAnd32LowerCaseHexDigitsOfTheRandomBytes) {
  EXPECT_EQ(db::generate_device_id(counting_source()), "dvc_000102030405060708090a0b0c0d0e0f");
  const std::string a = db::generate_device_id();
  const std::string b = db::generate_device_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, std::regex("dvc_[0-9a-f]{32}"))) << id;
  }
}

TEST(DeviceIdTest, AFailingRandomSourceIsFatal) {
  CaptureLogger logs;
  const std::string text = panic_of([] { (void)db::generate_device_id(failing_source()); });
  EXPECT_EQ(text, "Failed to generate device ID: entropy source unavailable");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "quarn::settings");
  EXPECT_EQ(logs.records()[0].message, text);

  auto short_source = [](std::size_t) -> core::Result<core::crypto::Bytes> {
    return core::crypto::Bytes(3);
  };
  EXPECT_TRUE(panic_of([&] {
                (void)db::generate_device_id(short_source);
              }).starts_with("Failed to generate device ID: "));
}

TEST(KeypairPemTest, IsTheUrlSafeTextOfTwoPemBlocksOfOneKeyPair) {
  const std::string text = db::generate_keypair_pem();
  ASSERT_EQ(text.size(), 310u);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  auto pem_bytes = core::crypto::base64url_decode_unpadded(text);
  ASSERT_TRUE(pem_bytes);
  const std::string pem = core::crypto::to_string(*pem_bytes);
  ASSERT_EQ(pem.size(), 232u);
  const std::regex layout(
      "-----BEGIN PRIVATE KEY-----\n([A-Za-z0-9+/]{64})\n-----END PRIVATE KEY-----\n"
      "-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/]{59}=)\n-----END PUBLIC KEY-----\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pem, m, layout)) << pem;

  auto private_der = core::crypto::base64_decode(m[1].str());
  auto public_der = core::crypto::base64_decode(m[2].str());
  ASSERT_TRUE(private_der && public_der);
  ASSERT_EQ(private_der->size(), 48u);
  ASSERT_EQ(public_der->size(), 44u);
  EXPECT_TRUE(std::equal(core::crypto::kEd25519Pkcs8Prefix.begin(),
                         core::crypto::kEd25519Pkcs8Prefix.end(), private_der->begin()));
  EXPECT_TRUE(std::equal(core::crypto::kEd25519SpkiPrefix.begin(),
                         core::crypto::kEd25519SpkiPrefix.end(), public_der->begin()));

  // The public half is the one the seed derives.
  auto pair =
      core::crypto::Ed25519KeyPair::from_seed(core::crypto::ByteView(*private_der).subspan(16));
  ASSERT_TRUE(pair);
  EXPECT_TRUE(std::equal(pair->public_key().bytes().begin(), pair->public_key().bytes().end(),
                         public_der->begin() + 12));

  // The agent's reader takes it back to the same key pair; other base64 forms of it are refused.
  auto read = core::crypto::read_device_keypair(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->seed(), pair->seed());
  EXPECT_FALSE(core::crypto::read_device_keypair(text + "=="));
  EXPECT_FALSE(core::crypto::read_device_keypair(core::crypto::base64_encode(pem)));

  EXPECT_NE(db::generate_keypair_pem(), text);
}

TEST(KeypairPemTest, UsesTheGivenSourceAndNeverAWeakKeyWhenItFails) {
  EXPECT_EQ(db::generate_keypair_pem(counting_source()),
            db::generate_keypair_pem(counting_source()));
  CaptureLogger logs;
  EXPECT_TRUE(panic_of([] {
                (void)db::generate_keypair_pem(failing_source());
              }).starts_with("Failed to generate device key pair: "));
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Failed to generate device key pair: "));
}

TEST(PublicSettingTest, OnlyTheKeyPairAndTheRegisteredIdArePrivate) {
  EXPECT_FALSE(is_public_setting("device_keypair_pem"));
  EXPECT_FALSE(is_public_setting("has_registered_device_id"));
  for (const char* key : {"device_id", "new_device_id", "proxy", "DEVICE_KEYPAIR_PEM",
                          "device_keypair_pem ", "Has_Registered_Device_Id", ""}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(is_public_setting(key));
  }
}

TEST(DefaultsTest, BuiltInAddresses) {
  quarn::testing::TempDir dir;
  quarn::testing::ScopedEnv env("KIV_DATA_DIR", dir.path().string());
  EXPECT_EQ(db::default_download_location(), dir.path() / "Downloads");
  const auto dorvale = db::default_dorvale_url();
  EXPECT_EQ(dorvale.scheme(), "https");
  EXPECT_EQ(dorvale.path(), "/");
  EXPECT_FALSE(dorvale.host().empty());
  const auto sockets = db::default_sockets_url();
  EXPECT_EQ(sockets.scheme(), "wss");
  EXPECT_EQ(sockets.path(), "/v2/device");
}

}  // namespace
}  // namespace quarn::store::commands
