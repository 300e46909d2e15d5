// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "log/logger.h"
#include "pop3/pop3_fetcher.h"
#include "smtp/mail_sender.h"
#include "tests/support/recipient_items.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/fixed_clock.h"
#include "tests/unit/fake_file_system.h"
#include "textio/strings.h"

namespace kelmora {
namespace {

const std::string kFolder = "/prog/log/receive";

// The texts the mail component hands back end up in the main log and on the
// status line; none of them may carry a password, whatever the server
// string looks like or the server answers.
class LoginSecrecyTest : public ::testing::Test {
 protected:
  void SetUp() override { fs_.AddDir(kFolder); }

  std::string Fetch(const std::string& server, const std::string& password) {
    ReceiveJournal journal(fs_, clock_, kFolder);
    EXPECT_TRUE(journal.Load().ok());
    Pop3Fetcher fetcher(fs_, clock_, pop3_);
    return fetcher.Fetch(server, "alice", password, kFolder, &journal).status.message();
  }

  FakeFileSystem fs_;
  FixedClock clock_{LocalTime{2024, 5, 6, 7, 8, 9}};
  FakePop3Server pop3_;
};

TEST_F(LoginSecrecyTest, Pop3FailuresNeverCarryThePassword) {
  pop3_.Deliver("u1", "Subject: x\r\n\r\nx\r\n");
  // A server that echoes the password in its refusal, and a transport text
  // that holds it.
  pop3_.open_failure = Pop3Reply::Failed("Login denied for alice/S3cr3t-pw", "-ERR PASS S3cr3t-pw refused", "login");
  EXPECT_EQ(Fetch("127.0.0.1:1110", "S3cr3t-pw"),
            "POP3 127.0.0.1:1110 user alice: login failed: Login denied for alice/***; server reply: -ERR PASS *** "
            "refused");
  pop3_.open_failure = Pop3Reply::Ok();
  pop3_.refuse["DELE 1"] = "-ERR cannot delete, S3cr3t-pw";
  EXPECT_EQ(Fetch("127.0.0.1:1110", "S3cr3t-pw"),
            "POP3 127.0.0.1:1110 user alice: DELE 1 failed: command refused; server reply: -ERR cannot delete, ***");
  // A server string holding a password of its own (a user part is allowed
  // in a POP3 URL and ignored).
  EXPECT_EQ(Fetch("pop3://alice:0ther-pw@127.0.0.1:x", "S3cr3t-pw"),
            "POP3: bad port in POP3 server \"pop3://alice:***@127.0.0.1:x\"");
}

TEST_F(LoginSecrecyTest, AMalformedSmtpServerStringIsShownWithoutItsPassword) {
  Logger log(fs_, clock_, "/prog");
  FakeSmtpServer smtp;
  MailSender sender(fs_, log, clock_, smtp, MailOptions{});
  for (const char* server : {"smtp://club:S3cr3t-pw@127.0.0.1:25x", "club:S3cr3t-pw@127.0.0.1 x", "club:S3cr3t-pw",
                             "smtp://club:S3cr3t-pw@mail.example.org?verify=off"}) {
    const std::string result =
        SendItems(sender, server, "a@example.net\t>Message-ID: Kelmora", "owner@example.org", "s", "b", "");
    EXPECT_TRUE(StartsWith(result, "SendMail failed: SMTP server <club:***") ||
                StartsWith(result, "SendMail failed: SMTP server <smtp://club:***"))
        << result;
    EXPECT_EQ(result.find("S3cr3t"), std::string::npos) << result;
  }
  EXPECT_TRUE(smtp.commands().empty());
}

}  // namespace
}  // namespace kelmora
