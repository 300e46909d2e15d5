// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/server_string.h"

#include <gtest/gtest.h>

#include "mime/local_host_name.h"
#include "tests/support/fixed_host_names.h"

namespace kelmora {
namespace {

// One grammar, two roads: the forms each road accepts, its default ports,
// and what a failure says.
TEST(ServerStringTest, SmtpFormsAndDefaultPorts) {
  struct Case {
    const char* text;
    const char* url;
    const char* display;
    bool tls;
  };
  const FixedHostNames machine("mx", "mx.example.org");
  for (const Case& c : {
           Case{"mail.example.org", "smtp://mail.example.org:25/", "smtp://mail.example.org:25", false},
           Case{" 127.0.0.1:2525 ", "smtp://127.0.0.1:2525/", "smtp://127.0.0.1:2525", false},
           Case{"::1", "smtp://[::1]:25/", "smtp://[::1]:25", false},
           Case{"[::1]:587", "smtp://[::1]:587/", "smtp://[::1]:587", false},
           Case{"SMTPS://host", "smtps://host:465/", "smtps://host:465", true},
           Case{"smtp://bob:pa:ss@host:2525", "smtp://host:2525/", "smtp://bob@host:2525", false},
       }) {
    SmtpServer server;
    Status parsed;
    ASSERT_TRUE((parsed = ParseSmtpServer(c.text, &server)).ok()) << c.text << ": " << parsed.message();
    EXPECT_EQ(server.UrlFor("", machine), c.url + std::string("mx.example.org")) << c.text;
    EXPECT_EQ(server.display, c.display) << c.text;  // never the password
    EXPECT_EQ(server.implicit_tls, c.tls) << c.text;
  }
  // A path names the EHLO name.
  SmtpServer named;
  Status parsed;
  ASSERT_TRUE((parsed = ParseSmtpServer("smtp://127.0.0.1:25/helo.example", &named)).ok());
  EXPECT_EQ(named.UrlFor("", machine), "smtp://127.0.0.1:25/helo.example");
  ASSERT_TRUE((parsed = ParseSmtpServer("bob:pw@127.0.0.1/helo.example", &named)).ok());
  EXPECT_EQ(named.UrlFor("list@example.test", machine), "smtp://127.0.0.1:25/helo.example")
      << "a named greeting stays";
}

// Providers log in with a full address; the credentials end at the last
// "@" and reach the transport decoded, outside the URL.
TEST(ServerStringTest, LoginsWorkAsWritten) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* url_base;
    const char* masked;
  };
  for (const Case& c : {
           Case{"smtp://club@b.example.test:pw@mail.example.test:587", "club@b.example.test", "pw",
                "smtp://mail.example.test:587/", "smtp://club@b.example.test:***@mail.example.test:587"},
           Case{"smtp://club%40b.example.test:p%40ss@host:587", "club@b.example.test", "p@ss", "smtp://host:587/",
                "smtp://club%40b.example.test:***@host:587"},
           Case{"smtp://club@b.example.test:p@ss/w?rd#x@host:587/helo.example?verify=no", "club@b.example.test",
                "p@ss/w?rd#x", "smtp://host:587/", "smtp://club@b.example.test:***@host:587/helo.example?verify=no"},
           Case{"club@b.example.test:pw@127.0.0.1", "club@b.example.test", "pw", "smtp://127.0.0.1:25/",
                "club@b.example.test:***@127.0.0.1"},
           Case{"smtps://club@b.example.test@host", "club@b.example.test", "", "smtps://host:465/",
                "smtps://club@b.example.test@host"},
       }) {
    SmtpServer server;
    Status parsed;
    ASSERT_TRUE((parsed = ParseSmtpServer(c.text, &server)).ok()) << c.text << ": " << parsed.message();
    EXPECT_TRUE(server.login) << c.text;
    EXPECT_EQ(server.login_user, c.user) << c.text;
    EXPECT_EQ(server.login_password, c.password) << c.text;
    EXPECT_EQ(server.url_base, c.url_base) << c.text;
    EXPECT_EQ(MaskPassword(c.text), c.masked);
    if (*c.password) {
      EXPECT_EQ(server.Scrub(std::string("echo ") + c.password), "echo ***") << c.text;
    }
  }
  SmtpServer plain;
  Status parsed;
  ASSERT_TRUE((parsed = ParseSmtpServer("smtp://host:25", &plain)).ok());
  EXPECT_FALSE(plain.login);

  Pop3Server pop3;
  ASSERT_TRUE((parsed = ParsePop3Server("pop3://club@b.example.test:p@ss@127.0.0.1:1110", &pop3)).ok()) << parsed.message();
  EXPECT_EQ(pop3.login_user, "club@b.example.test");
  EXPECT_EQ(pop3.login_password, "p@ss");
  EXPECT_EQ(pop3.Url(), "pop3://127.0.0.1:1110");
}

// A server with strict greeting rules refuses a bare host name: a machine
// without a fully qualified name greets with the sender's domain.
TEST(ServerStringTest, GreetingNameIsFullyQualified) {
  struct Case {
    const char* host;
    const char* canonical;  // as the resolver gives it
    const char* mail_from;
    const char* name;
  };
  for (const Case& c : {
           Case{"mx", "mx.example.org", "club@example.test", "mx.example.org"},
           Case{"MX", "MX.Example.ORG.", "club@example.test", "mx.example.org"},
           Case{"", "", "club@Example.Test", "example.test"},
           Case{"vm", "vm", "club@lists.example.test", "lists.example.test"},
           Case{"vm", "vm", "<club@lists.example.test>", "lists.example.test"},
           Case{"vm", "bad..example.org", "club@lists.example.test", "lists.example.test"},
           Case{"VM", "vm", "club@localhost", "vm"},
           Case{"vm", "vm", "club@bad..test", "vm"},
           Case{"vm", "vm", "", "vm"},
           Case{"", "", "", "localhost"},
           Case{"my_box", "my_box", "club", "localhost"},  // no dot-atom: no name to greet with
       }) {
    const FixedHostNames machine(c.host, c.canonical);
    EXPECT_EQ(GreetingName(machine, c.mail_from), c.name) << c.host << " " << c.canonical << " " << c.mail_from;
  }
  SmtpServer server;
  Status parsed;
  ASSERT_TRUE((parsed = ParseSmtpServer("127.0.0.1:2525", &server)).ok());
  EXPECT_EQ(server.UrlFor("club@lists.example.test", FixedHostNames("vm", "vm")),
            "smtp://127.0.0.1:2525/lists.example.test");
  // The system's names always give a name a server takes.
  const std::string own = GreetingName(SystemHostNames(), "");
  EXPECT_TRUE(IsDotAtomText(own)) << own;
}

TEST(ServerStringTest, SmtpFailuresSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"  ", "no SMTP server given"},
           Case{"host name", "SMTP server <host name> holds blanks or control characters"},
           Case{"pop3://host", "SMTP server <pop3://host>: unsupported scheme pop3"},
           Case{"smtp://:25", "SMTP server <smtp://:25> names no host"},
           Case{"127.0.0.1:", "SMTP server <127.0.0.1:> has an invalid port"},
           Case{"127.0.0.1:65536", "SMTP server <127.0.0.1:65536> has an invalid port"},
           Case{"[::1]x", "SMTP server <[::1]x> has an invalid port"},
           Case{"ho<st>", "SMTP server <ho<st>> names no valid host"},
       }) {
    SmtpServer server;
    Status parsed;
    EXPECT_FALSE((parsed = ParseSmtpServer(c.text, &server)).ok()) << c.text;
    EXPECT_EQ(parsed.message(), c.error);
  }
}

TEST(ServerStringTest, Pop3FormsIgnoreTheUserAndThePath) {
  struct Case {
    const char* text;
    const char* url;
    const char* display;
  };
  for (const Case& c : {
           Case{"pop.example.org", "pop3://pop.example.org:110", "pop.example.org:110"},
           Case{"127.0.0.1:1110", "pop3://127.0.0.1:1110", "127.0.0.1:1110"},
           Case{"Pop3s://host", "pop3s://host:995", "pop3s://host:995"},
           Case{"pop3://alice:pw@host:1110/INBOX?x#y", "pop3://host:1110", "host:1110"},
           Case{"[::1]:1110", "pop3://[::1]:1110", "[::1]:1110"},
           Case{"fe80::1", "pop3://[fe80::1]:110", "[fe80::1]:110"},
       }) {
    Pop3Server server;
    Status parsed;
    ASSERT_TRUE((parsed = ParsePop3Server(c.text, &server)).ok()) << c.text << ": " << parsed.message();
    EXPECT_EQ(server.Url(), c.url) << c.text;
    EXPECT_EQ(server.Display(), c.display) << c.text;
  }
  for (const char* bad : {"", "smtp://host", "host:0", "host:x", "[::1", "ho st", "host\r\nUSER x", "a/b", "alice@host"}) {
    Pop3Server server;
    Status parsed;
    EXPECT_FALSE((parsed = ParsePop3Server(bad, &server)).ok()) << bad;
    EXPECT_NE(parsed.message().find("POP3 server"), std::string::npos) << parsed.message();
    EXPECT_EQ(parsed.message().find_first_of("\r\n"), std::string::npos) << parsed.message();
  }
}

// Where a password may go without TLS, and the two opt-outs.
TEST(ServerStringTest, OptionsAndLoopbackDecideWhetherALoginNeedsTls) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "localhost",
                           "LocalHost", "localhost."}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"10.77.0.1", "128.0.0.1", "126.255.255.255", "::2", "::ffff:10.0.0.1",
                           "localhost.example.org", "mylocalhost", "127.0.0.1.example.org", "0.0.0.0", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }

  struct Case {
    const char* text;
    bool tls_required;
    bool verify;
  };
  for (const Case& c : {
           Case{"smtp://bob:pw@mail.example.org:587", true, true},
           Case{"bob:pw@10.77.0.1", true, true},
           Case{"smtp://bob@mail.example.org", true, true},  // a user without a password still logs in
           Case{"smtp://bob:pw@127.0.0.1:2525", false, true},
           Case{"smtp://bob:pw@[::1]:2525", false, true},
           Case{"smtp://bob:pw@localhost", false, true},
           Case{"smtps://bob:pw@mail.example.org", false, true},  // TLS from the first byte
           Case{"mail.example.org", false, true},                  // no login
           Case{"smtp://bob:pw@mail.example.org?plain-login=yes", false, true},
           Case{"smtp://bob:pw@mail.example.org:587/helo.example?Verify=NO", true, false},
           Case{"bob:pw@mail.example.org?verify=no&plain-login=yes", false, false},
           Case{"smtp://bob:pw@mail.example.org?plain-login=no&tls=none", true, true},  // unknown: ignored
       }) {
    SmtpServer server;
    Status parsed;
    ASSERT_TRUE((parsed = ParseSmtpServer(c.text, &server)).ok()) << c.text << ": " << parsed.message();
    EXPECT_EQ(server.tls_required, c.tls_required) << c.text;
    EXPECT_EQ(server.verify_certificate, c.verify) << c.text;
    const std::string url = server.UrlFor("", FixedHostNames("mx", "mx.example.org"));
    EXPECT_EQ(url.find('?'), std::string::npos) << url;  // options never reach libcurl
  }
  SmtpServer server;
  Status parsed;
  ASSERT_TRUE((parsed = ParseSmtpServer("smtp://bob:pw@mail.example.org:587/helo.example?verify=no", &server)).ok());
  EXPECT_EQ(server.UrlFor("", FixedHostNames("mx", "mx.example.org")), "smtp://mail.example.org:587/helo.example");
  EXPECT_EQ(server.display, "smtp://bob@mail.example.org:587");
  EXPECT_FALSE((parsed = ParseSmtpServer("mail.example.org?verify=maybe", &server)).ok());
  EXPECT_EQ(parsed.message(), "SMTP server <mail.example.org?verify=maybe> has an invalid option (verify=yes|no, plain-login=yes|no)");

  struct Pop3Case {
    const char* text;
    bool tls_required;
    bool verify;
    const char* url;
  };
  for (const Pop3Case& c : {
           Pop3Case{"pop.example.org", true, true, "pop3://pop.example.org:110"},
           Pop3Case{"pop3s://pop.example.org", false, true, "pop3s://pop.example.org:995"},
           Pop3Case{"127.0.0.1:1110", false, true, "pop3://127.0.0.1:1110"},
           Pop3Case{"localhost", false, true, "pop3://localhost:110"},
           Pop3Case{"10.77.0.1:1110?plain-login=yes", false, true, "pop3://10.77.0.1:1110"},
           Pop3Case{"pop3s://pop.example.org?verify=no", false, false, "pop3s://pop.example.org:995"},
           Pop3Case{"[::1]:1110?verify=no&plain-login=no", false, false, "pop3://[::1]:1110"},
       }) {
    Pop3Server pop3;
    ASSERT_TRUE((parsed = ParsePop3Server(c.text, &pop3)).ok()) << c.text << ": " << parsed.message();
    EXPECT_EQ(pop3.TlsRequired(), c.tls_required) << c.text;
    EXPECT_EQ(pop3.verify_certificate, c.verify) << c.text;
    EXPECT_EQ(pop3.Url(), c.url) << c.text;
  }
  Pop3Server pop3;
  EXPECT_FALSE((parsed = ParsePop3Server("pop.example.org?plain-login=1", &pop3)).ok());
  EXPECT_EQ(parsed.message(), "bad option in POP3 server \"pop.example.org?plain-login=1\" (verify=yes|no, plain-login=yes|no)");
}

// A server string that cannot be read is shown in the failure text, which
// ends up in the main log and on the status line: never with its password.
TEST(ServerStringTest, FailureTextsNeverShowThePassword) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"smtp://bob:S3cr3t@host:25x", "SMTP server <smtp://bob:***@host:25x> has an invalid port"},
           Case{"smtp://bob:S3cr3t word@host", "SMTP server <smtp://bob:***@host> holds blanks or control characters"},
           Case{"smtp://bob:S3cr3t\r\n@host", "SMTP server <smtp://bob:***@host> holds blanks or control characters"},
           Case{"bob:S3cr3t@ho<st>", "SMTP server <bob:***@ho<st>> names no valid host"},
           Case{"smtp://bob:S3/cr3t@host:x", "SMTP server <smtp://bob:***@host:x> has an invalid port"},
           Case{"smtp://bob:S3cr3t?@ho st", "SMTP server <smtp://bob:***@ho st> holds blanks or control characters"},
           Case{"smtp://bob:S3cr3t@", "SMTP server <smtp://bob:***@> names no host"},
           Case{"smtp://bob:S3cr3t", "SMTP server <smtp://bob:***> has an invalid port"},
           Case{"bob:S3cr3t", "SMTP server <bob:***> has an invalid port"},
           Case{"pop3://bob:S3cr3t@host", "SMTP server <pop3://bob:***@host>: unsupported scheme pop3"},
           Case{"bob:S3://cr3t@host", "SMTP server <bob:***@host>: unsupported scheme"},
           Case{"smtp://bob:S3cr3t@host?verify=off",
                "SMTP server <smtp://bob:***@host?verify=off> has an invalid option (verify=yes|no, plain-login=yes|no)"},
       }) {
    SmtpServer server;
    Status parsed;
    EXPECT_FALSE((parsed = ParseSmtpServer(c.text, &server)).ok()) << c.text;
    EXPECT_EQ(parsed.message(), c.error) << c.text;
  }
  for (const char* text : {"pop3://alice:S3cr3t@host:x", "pop3s://alice:S3cr3t@ho<st", "smtp://alice:S3cr3t@host",
                           "pop3://alice:S3cr3t@host?verify=x", "pop3://alice:S3cr3t", "alice:S3cr3t@host"}) {
    Pop3Server server;
    Status parsed;
    EXPECT_FALSE((parsed = ParsePop3Server(text, &server)).ok()) << text;
    EXPECT_EQ(parsed.message().find("S3cr3t"), std::string::npos) << parsed.message();
    EXPECT_NE(parsed.message().find("***"), std::string::npos) << parsed.message();
  }
  // A well-formed string keeps its shape; a port that is a number is shown.
  EXPECT_EQ(MaskPassword("smtp://bob:p@ss@host:25/helo"), "smtp://bob:***@host:25/helo");
  EXPECT_EQ(MaskPassword("smtp://bob@host:25"), "smtp://bob@host:25");
  EXPECT_EQ(MaskPassword("127.0.0.1:65536"), "127.0.0.1:65536");
  EXPECT_EQ(MaskPassword("[::1]:2525"), "[::1]:2525");
}

// What a server or libcurl says may echo the password, as written, decoded,
// or in the base64 of SASL PLAIN and LOGIN.
TEST(ServerStringTest, ScrubRemovesEveryFormOfThePassword) {
  const std::string plain = "AGJvYgBwQHNz";  // base64 of "\0bob\0p@ss"
  const std::string login = "cEBzcw==";      // base64 of "p@ss"
  EXPECT_EQ(ScrubPassword("535 p%40ss p@ss " + plain + " " + login + " ok", "bob", "p%40ss"), "535 *** *** *** *** ok");
  EXPECT_EQ(ScrubPassword("535 authentication failed", "bob", ""), "535 authentication failed");

  SmtpServer server;
  Status parsed;
  ASSERT_TRUE((parsed = ParseSmtpServer("smtp://bob:p%40ss@mail.example.org", &server)).ok());
  EXPECT_EQ(server.Scrub("AUTH: 535 5.7.8 " + plain + " is not p@ss"), "AUTH: 535 5.7.8 *** is not ***");
  ASSERT_TRUE((parsed = ParseSmtpServer("mail.example.org", &server)).ok());
  EXPECT_EQ(server.Scrub("RCPT TO <a@b>: 550 no"), "RCPT TO <a@b>: 550 no");
}

}  // namespace
}  // namespace kelmora
