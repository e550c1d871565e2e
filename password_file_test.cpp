// The password file: where the environment says it is, what is taken from it, and the reason
// given when it cannot be read, which never shows what the file holds.
#include "password_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace credentials {
namespace {

// Gives each test a directory of its own, filled through write(). read() hands readPassword a map
// in place of the process's environment, so variables set on the machine running the tests have no
// influence. Success and failure both come back as one string, which lets a single table hold
// either outcome.
class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/password_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  std::string write(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can read the path. Binary mode keeps "\r\n" and "\n" as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // readPassword with exactly these variables set; gives the password or the error's text.
  std::string read(std::map<std::string, std::string> vars) {
    // The pointer handed back points into `vars`, which lives until this method returns and so
    // outlasts the call.
    auto got = readPassword([&vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
    // The prefix keeps an empty password ("password: ") apart from an error's text.
    return got ? "password: " + *got : got.error().text();
  }

  std::string dir_;
};

TEST_F(PasswordFile, ReadsTheNamedSourceOrGivesTheReason) {
  const std::string secret = "s3cret pass:word";
  const std::string longest(kMaxPasswordSize, 'x');
  write("plain", secret);
  write("line", secret + "\n");
  write("lines", secret + "\n\n");
  write("crlf", secret + "\r\n");
  write("empty", "");
  // 65535 bytes and a line feed make 65536 read; dropping the feed leaves exactly the limit, which
  // passes.
  write("longest", longest + "\n");
  // 65536 bytes with no line feed to drop: one over the limit.
  write("too-long", longest + "x");
  // Lies directly in the test's directory, which the rows name as ".". "sub" has no such entry,
  // and "creds-dir" has a directory in its place.
  write("mqtt-password", "from-credentials\n");
  ::mkdir((dir_ + "/sub").c_str(), 0700);
  ::mkdir((dir_ + "/creds-dir").c_str(), 0700);
  ::mkdir((dir_ + "/creds-dir/mqtt-password").c_str(), 0700);
  std::string unreadable = write("unreadable", secret);
  ::chmod(unreadable.c_str(), 0);

  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;  // values relative to the test's directory
    std::string want;
  };
  const Row rows[] = {
      {"nothing named: no password", {}, "password: "},
      {"empty variables count as unset",
       {{"MQTT_PASSWORD_FILE", ""}, {"CREDENTIALS_DIRECTORY", ""}},
       "password: "},
      {"as it stands", {{"MQTT_PASSWORD_FILE", "plain"}}, "password: " + secret},
      {"one line feed dropped", {{"MQTT_PASSWORD_FILE", "line"}}, "password: " + secret},
      {"only one line feed dropped",
       {{"MQTT_PASSWORD_FILE", "lines"}},
       "password: " + secret + "\n"},
      {"a carriage return is the password's",
       {{"MQTT_PASSWORD_FILE", "crlf"}},
       "password: " + secret + "\r"},
      {"an empty file: no password", {{"MQTT_PASSWORD_FILE", "empty"}}, "password: "},
      {"the longest CONNECT carries", {{"MQTT_PASSWORD_FILE", "longest"}}, "password: " + longest},
      {"one byte longer",
       {{"MQTT_PASSWORD_FILE", "too-long"}},
       "read password file @/too-long: longer than 65535 bytes"},
      {"the file's variable wins",
       {{"MQTT_PASSWORD_FILE", "plain"}, {"CREDENTIALS_DIRECTORY", "."}},
       "password: " + secret},
      {"systemd's credential", {{"CREDENTIALS_DIRECTORY", "."}}, "password: from-credentials"},
      {"other credentials only", {{"CREDENTIALS_DIRECTORY", "sub"}}, "password: "},
      {"missing",
       {{"MQTT_PASSWORD_FILE", "missing"}},
       "read password file @/missing: no such file or directory"},
      {"a directory", {{"MQTT_PASSWORD_FILE", "sub"}}, "read password file @/sub: is a directory"},
      {"the credential a directory",
       {{"CREDENTIALS_DIRECTORY", "creds-dir"}},
       "read password file @/creds-dir/mqtt-password: is a directory"},
      {"a device",
       {{"MQTT_PASSWORD_FILE", "/dev/zero"}},
       "read password file /dev/zero: not a regular file"},
      {"under a file",
       {{"MQTT_PASSWORD_FILE", "plain/x"}},
       "read password file @/plain/x: not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : row.vars) {
      // An empty value stays empty, to test a variable that is set but holds nothing, and an
      // absolute path such as /dev/zero is kept. "." becomes the directory itself, and "sub"
      // becomes dir_ + "/sub".
      vars[name] = value.empty() || value[0] == '/' ? value
                   : value == "."                   ? dir_
                                                    : dir_ + "/" + value;
    }
    std::string want = row.want;
    // "@" stands for the test's directory, whose name is known only at run time. Only the first
    // one is replaced, so a row can hold no more than one.
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir_);
    EXPECT_EQ(read(vars), want);
  }

  // Root reads a file of mode 0 all the same; the reason is checked where it applies.
  if (::geteuid() != 0) {
    EXPECT_EQ(read({{"MQTT_PASSWORD_FILE", unreadable}}),
              "read password file " + unreadable + ": permission denied");
  }
}

TEST_F(PasswordFile, ReadsAPipe) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing blocks until a reader opens it, and the reader comes only after
  // this command. Without the "&", system() would wait forever. The writer's exit closes its end,
  // which gives readPassword its end of file.
  std::string command = "printf 'piped\\n' >'" + fifo + "' &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read({{"MQTT_PASSWORD_FILE", fifo}}), "password: piped");
}

}  // namespace
}  // namespace credentials
