// No password of a connection string is ever shown: not in libpq's
// messages about a string it cannot use (which quote the string or the
// token they stumbled on), not in what the library prints when it cannot
// connect, not in what any subcommand of the tool prints. No server is
// needed: every string here fails before one would be reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/pg/redact.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using kalvoio::engine::redact_conninfo;
using kalvoio::engine::redact_message;

struct Case {
  const char* conninfo;
  // What must never be shown: the password, and the parts of it that
  // libpq may quote as tokens of their own.
  std::vector<std::string> secret;
  // What the cleaned message must still say.
  const char* wrong;
};

// Port 1 of the loopback address: nothing listens there.
const Case kCases[] = {
    {"postgresql://kalvoio_app:S3cr%zzET@localhost/kalvoio",
     {"S3cr%zzET", "S3cr"},
     "invalid percent-encoded token"},
    {"postgresql://kalvoio_app:S3cretPW@[::1:5511/kalvoio",
     {"S3cretPW"},
     "IPv6 host address"},
    {"postgresql://kalvoio_app:S3cretPW@::1]:5511/kalvoio",
     {"S3cretPW"},
     "\"port\""},
    {"postgresql://kalvoio_app:S3cretPW@localhost:99999/kalvoio",
     {"S3cretPW"},
     "invalid port number: \"99999\""},
    {"postgresql://kalvoio_app:S3cretPW@localhost/kalvoio?bogus=1",
     {"S3cretPW"},
     "invalid URI query parameter: \"bogus\""},
    {"postgresql://kalvoio_app@localhost/kalvoio?password=S3cr%zzET",
     {"S3cr%zzET"},
     "invalid percent-encoded token"},
    {"postgresql://kalvoio_app@localhost/kalvoio?password=S3cretPW&sslmode=x",
     {"S3cretPW"},
     "invalid sslmode value: \"x\""},
    {"postgres://kalvoio_app:S3cretPW@localhost:5x/kalvoio",
     {"S3cretPW"},
     "invalid integer value \"5x\""},
    {"postgresql://kalvoio_app:S3cretPW@127.0.0.1,[::1/kalvoio",
     {"S3cretPW"},
     "IPv6 host address"},
    {"postgresql://kalvoio_app:S3cretPW@h1,h2/kalvoio?port=1,2,3",
     {"S3cretPW"},
     "could not match 3 port numbers to 2 hosts"},
    // A "/" that the user meant as part of the password ends the host.
    {"postgresql://kalvoio_app:S3c/retPW@localhost/kalvoio",
     {"S3c/retPW", "S3c", "retPW"},
     "\"port\""},
    {"postgresql://kalvoio_app:S3cretPW@localhost/kalv%oio",
     {"S3cretPW"},
     "invalid percent-encoded token: \"kalv%oio\""},
    {"postgresql://kalvoio_app:S3cretPW@localhost/kalvoio?sslpassword=K3yPW&"
     "sslmode=nope",
     {"S3cretPW", "K3yPW"},
     "invalid sslmode value: \"nope\""},
    {"postgresql://kalvoio_app:S3cretPW@127.0.0.1:1/kalvoio",
     {"S3cretPW"},
     "Connection refused"},
    // The key-value form.
    {"host=localhost password='S3cret PW", {"S3cret"}, "unterminated quoted"},
    {"host=localhost password=S3cret PW0rd dbname=x",
     {"S3cret", "PW0rd"},
     "missing \"=\" after"},
    {"host=localhost password = 'S3cret PW' bogus=1",
     {"S3cret"},
     "invalid connection option \"bogus\""},
    {"host=localhost password=S3cretPW port=99999",
     {"S3cretPW"},
     "invalid port number"},
};

bool is_uri(const Case& c) {
  return std::string(c.conninfo).rfind("postgres", 0) == 0 &&
         std::string(c.conninfo).find("://") != std::string::npos;
}

// libpq's message for the string, connecting as the library does (the
// string as the database name, expanded).
std::string libpq_message(const char* conninfo) {
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"5", conninfo, nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  std::string m = c ? PQerrorMessage(c) : "";
  PQfinish(c);
  return m;
}

using kalvoio::test_support::RunOutput;

// Runs `args` with KALVOIO_STORAGE=`storage` (when not null; without the
// variable otherwise) on top of our environment, output and error kept in
// files of `dir`.
RunOutput run(const std::vector<std::string>& args, const char* storage,
              const std::string& dir) {
  RunOutput r = kalvoio::test_support::run_to_files(
      args,
      {storage ? std::string("KALVOIO_STORAGE=") + storage
               : std::string("KALVOIO_STORAGE")},
      dir);
  if (!r.failure.empty()) ADD_FAILURE() << r.failure;
  return r;
}

void expect_hidden(const std::string& text, const Case& c,
                   const std::string& where) {
  for (const std::string& s : c.secret)
    EXPECT_EQ(text.find(s), std::string::npos)
        << where << " shows \"" << s << "\" of " << c.conninfo << ":\n"
        << text;
}

class RedactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the data directory of a call has 36 characters.
    std::string tmpl = "/tmp/kvrd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The messages as libpq gives them (most quote the password or the URI
// that holds it), cleaned: no password, and still what is wrong.
TEST_F(RedactTest, LibpqMessagesKeepWhatIsWrongButNoPassword) {
  int raw_shows_password = 0;
  for (const Case& c : kCases) {
    const std::string raw = libpq_message(c.conninfo);
    ASSERT_FALSE(raw.empty()) << c.conninfo;
    for (const std::string& s : c.secret)
      if (raw.find(s) != std::string::npos) {
        ++raw_shows_password;
        break;
      }
    const std::string cleaned = redact_message(raw, c.conninfo);
    expect_hidden(cleaned, c, "the cleaned message");
    EXPECT_NE(cleaned.find(c.wrong), std::string::npos)
        << c.conninfo << ": " << cleaned;
    const std::string shown = redact_conninfo(c.conninfo);
    expect_hidden(shown, c, "the redacted string");
    EXPECT_NE(shown.find(kalvoio::engine::kHiddenPassword), std::string::npos)
        << shown;
  }
  // The table holds the cases that leak today.
  EXPECT_GE(raw_shows_password, 5);
}

// The two messages of the report, word for word.
TEST_F(RedactTest, TheQuotedTokenAndTheQuotedUriAreShownWithoutThePassword) {
  EXPECT_EQ(redact_message("invalid percent-encoded token: \"S3cr%zzET\"",
                           kCases[0].conninfo),
            "invalid percent-encoded token: \"***\" (in the password, not "
            "shown)");
  EXPECT_EQ(
      redact_message("end of string reached when looking for matching \"]\" "
                     "in IPv6 host address in URI: \"postgresql://"
                     "kalvoio_app:S3cretPW@[::1:5511/kalvoio\"",
                     kCases[1].conninfo),
      "end of string reached when looking for matching \"]\" in IPv6 host "
      "address in URI: \"postgresql://kalvoio_app:***@[::1:5511/kalvoio\"");
  EXPECT_EQ(redact_conninfo("postgresql://u:p%40ss@h/db?sslmode=require&"
                            "password=x2&user=v"),
            "postgresql://u:***@h/db?sslmode=require&password=***&user=v");
  EXPECT_EQ(redact_conninfo("host=h password='a b\\' c' user=u"),
            "host=h password=*** user=u");
  EXPECT_EQ(redact_conninfo("postgresql://u@h/db"), "postgresql://u@h/db");
}

// An entry of the library with the string as its storage setting: what it
// prints names the fault and where to look, never the password.
TEST_F(RedactTest, TheLibraryNeverPrintsThePassword) {
  for (const Case& c : kCases) {
    RunOutput r =
        run({SETTING_CALLER, KALVOIO_LIBRARY, dir_}, c.conninfo, dir_);
    ASSERT_EQ(r.exit, 0) << r.err;
    expect_hidden(r.err, c, "the library's message");
    EXPECT_NE(r.out.rfind("019 9/", 0), std::string::npos) << r.out;
    if (is_uri(c)) {
      EXPECT_NE(r.err.find(c.wrong), std::string::npos)
          << c.conninfo << ": " << r.err << r.out;
      EXPECT_NE(r.err.find("KALVOIO_STORAGE"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("docs/deploying.md"), std::string::npos) << r.err;
    } else {
      // Not a URI: refused as a setting before any connection is tried.
      EXPECT_NE(r.err.find("KALVOIO_STORAGE: unknown storage"),
                std::string::npos)
          << r.err;
    }
  }
}

// Every subcommand, with the string as --storage and as KALVOIO_STORAGE.
TEST_F(RedactTest, NoSubcommandPrintsThePassword) {
  const std::string d = dir_, f = dir_ + "/F.DAT";
  fs::create_directory(d + "/dest");
  const std::vector<std::vector<std::string>> commands = {
      {"info", f},
      {"dump", f},
      {"unload", f, d + "/out"},
      {"load", f, d + "/.out"},
      {"create", f, "--record-length", "10", "--key", "0:4"},
      {"check", f},
      {"rebuild", f},
      {"lock", f, "KEY1", "--seconds", "1"},
      {"call", "CUSTIO", "30", "--dir", d},
      {"backup", d, d + "/dest"},
      {"restore", d + "/dest", d},
      {"verify", d},
      {"copy", d, d + "/dest"},
      {"remove", f},
      {"mkdir", d + "/made"},
  };
  for (const Case& c : kCases) {
    for (const auto& command : commands) {
      for (bool as_option : {true, false}) {
        std::vector<std::string> args = {KALVOIO_TOOL};
        args.insert(args.end(), command.begin(), command.end());
        if (as_option) args.push_back(std::string("--storage=") + c.conninfo);
        RunOutput r = run(args, as_option ? nullptr : c.conninfo, dir_);
        const std::string where = "kalvoio " + command[0];
        EXPECT_NE(r.exit, 0) << where << " with " << c.conninfo;
        expect_hidden(r.out + r.err, c, where);
      }
    }
    // The set-up takes the server's URI itself, never from the setting.
    RunOutput r = run(
        {KALVOIO_TOOL, "server-setup", c.conninfo, "--practice", "practice"},
        nullptr, dir_);
    EXPECT_NE(r.exit, 0) << "kalvoio server-setup with " << c.conninfo;
    expect_hidden(r.out + r.err, c, "kalvoio server-setup");
  }
}

}  // namespace
