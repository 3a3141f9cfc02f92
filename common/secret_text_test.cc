#include "common/secret_text.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/mail_settings.h"

namespace vrk {
namespace {

TEST(SecretText, HoldsANulTerminatedCopy) {
  struct Case {
    std::string text;
  };
  const Case cases[] = {{"k"}, {"-----BEGIN PRIVATE KEY-----\nAB\n"}, {std::string(16384, 'K')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    std::string source = c.text;
    SecretText s;
    ASSERT_TRUE(s.assign(source));
    source.assign(source.size(), 'x');  // a copy, not a view of the caller's bytes
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.size(), c.text.size());
    EXPECT_TRUE(s.view() == c.text);
    EXPECT_EQ(strlen(s.c_str()), c.text.size());
  }
}

TEST(SecretText, EmptyClearAndReplace) {
  SecretText s;
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
  ASSERT_TRUE(s.assign("first"));
  ASSERT_TRUE(s.assign("2nd"));
  EXPECT_TRUE(s.view() == "2nd");
  // A view of the text itself survives its own replacement.
  ASSERT_TRUE(s.assign(s.view().substr(1)));
  EXPECT_TRUE(s.view() == "nd");
  ASSERT_TRUE(s.assign(""));
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
  ASSERT_TRUE(s.assign("x"));
  s.clear();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.size(), 0u);
}

TEST(SecretText, MovesLeaveTheSourceEmpty) {
  SecretText a;
  ASSERT_TRUE(a.assign("key"));
  const char* held = a.c_str();
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.c_str(), held);  // the buffer moved; nothing was copied
  SecretText c;
  ASSERT_TRUE(c.assign("old"));
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(c.view() == "key");
  SecretText& same = c;
  c = std::move(same);
  EXPECT_TRUE(c.view() == "key");
}

TEST(SecretWipe, ZeroesAndResetsARecord) {
  MailSettings m;
  m.enabled = 1;
  m.smtp_port = 25;
  m.tls_mode = kMailTlsSmtps;
  snprintf(m.smtp_password, sizeof m.smtp_password, "s3cret");
  m.recipient_count = 3;
  secret_wipe(m);
  EXPECT_EQ(m.enabled, 0u);
  EXPECT_EQ(m.smtp_port, 0u);
  EXPECT_EQ(m.tls_mode, MailSettings{}.tls_mode);
  EXPECT_EQ(m.timeout_seconds, MailSettings{}.timeout_seconds);
  EXPECT_EQ(m.recipient_count, 0);
  const char* p = m.smtp_password;
  EXPECT_EQ(std::count(p, p + sizeof m.smtp_password, '\0'),
            static_cast<long>(sizeof m.smtp_password));
}

}  // namespace
}  // namespace vrk
