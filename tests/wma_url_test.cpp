// The test kit's messaging addresses: a table of texts with their parts and
// port numbers, and a table of the malformed ones with their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "daemon/WmaUrl.h"
#include "tests/support/TestSupport.h"

namespace {

using Params = std::vector<WmaUrl::Parameter>;

TEST(WmaUrl, PartsAndPortNumbers) {
  const struct {
    std::u16string text;
    std::u16string scheme, host, port;
    Params params;
    INT nPort;
  } cases[] = {
      {u"sms://+4471234567:5000", u"sms", u"+4471234567", u"5000", {}, 5000},
      {u"sms://+4471234567", u"sms", u"+4471234567", u"", {}, 0},
      {u"sms://:5000", u"sms", u"", u"5000", {}, 5000},
      {u"sms://", u"sms", u"", u"", {}, 0},
      {u"://x", u"", u"x", u"", {}, 0},
      {u"sms://+44712:5000;a=1;;b=2;", u"sms", u"+44712", u"5000", {{u"a", u"1"}, {u"b", u"2"}}, 5000},
      {u"sms://+44712;a=b=c", u"sms", u"+44712", u"", {{u"a", u"b=c"}}, 0},
      {u"sms://+44712;;", u"sms", u"+44712", u"", {}, 0},
      // A ":" after the first ";" still gives the port, up to the end.
      {u"sms://h;a=1:77", u"sms", u"h", u"77", {{u"a", u"1:77"}}, 77},
      {u"sms://h:1:2", u"sms", u"h", u"1:2", {}, 1},
      {u"sms://h:50x1", u"sms", u"h", u"50x1", {}, 50},
      {u"sms://h:x", u"sms", u"h", u"x", {}, 0},
      {u"sms://h:4294967295", u"sms", u"h", u"4294967295", {}, -1},
      {u"sms://h:4294967296", u"sms", u"h", u"4294967296", {}, 0},
      {u"sms://h:2147483648", u"sms", u"h", u"2147483648", {}, INT32_MIN},
      {u"mms://a://b:9", u"mms", u"a", u"//b:9", {}, 0},
      {u"sms://\u00E4:\u0665", u"sms", u"\u00E4", u"\u0665", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testsupport::ToUtf8(c.text));
    const WmaUrl url(c.text);
    EXPECT_EQ(url.GetWhole(), c.text);
    EXPECT_EQ(url.GetScheme(), c.scheme);
    EXPECT_EQ(url.GetHost(), c.host);
    EXPECT_EQ(url.GetPort(), c.port);
    EXPECT_EQ(url.GetParameters(), c.params);
    EXPECT_EQ(url.GetPortNumber(), c.nPort);
  }
}

TEST(WmaUrl, MalformedTextsAreRefused) {
  const struct {
    std::u16string text;
    std::u16string message;
  } cases[] = {
      {u"+4471234567:5000", u"no '://' exist"},
      {u"", u"no '://' exist"},
      {u"sms:/+44", u"no '://' exist"},
      {u"sms://+44712:", u"':' exists but no port"},
      {u"sms://+44712:;a=1", u"':' exists but no port"},
      {u"sms://+44712:5000;a", u"bad parameter list"},
      {u"sms://+44712;=1", u"bad parameter list"},
      {u"sms://+44712;a=", u"bad parameter list"},
      {u"sms://+44712;a=1;b", u"bad parameter list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testsupport::ToUtf8(c.text));
    try {
      WmaUrl url(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const IllegalArgumentException& e) {
      EXPECT_EQ(e.m_hr, static_cast<HRESULT>(0x80070057));
      EXPECT_EQ(e.getMessage(), c.message) << testsupport::ToUtf8(e.getMessage());
    }
  }
}

}  // namespace
