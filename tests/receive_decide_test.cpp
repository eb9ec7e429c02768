// The receiving side's second step on its own: what becomes of a message in
// each situation of its port (listener, push entry, test-kit mode), from a
// sender that the push filter takes or refuses.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/ReceiveDecide.h"

namespace {

// Passes DecideReceive one situation per table row and checks the fate, the listener flag, the
// reason text and the sender kind that comes back. The rows fix an order of precedence: a live
// listener takes the message whatever the filter says, then a push entry's filter decides, and
// test-kit mode counts only when there is no entry. A dead listener ranks as none. The rows share
// no state, so they can be reordered or extended freely.
constexpr const char16_t* kFromUk = u"+4471234567";
constexpr const char16_t* kFromFrance = u"+3361234567";

struct DecideCase {
  const char* pszName;
  PortListener listener;
  // No value means that the port has no push entry. An empty string is an entry whose filter takes
  // no sender, and it leads to kDropRecorded even in test-kit mode.
  std::optional<std::u16string> pushFilter;
  bool bRunWmaTck;
  const char16_t* pszSender;
  // Given apart from the sender's text, because a name can read exactly like a number: kFromUk
  // appears in the table with both kinds.
  SenderKind senderKind;
  // What is expected.
  ReceiveFate fate;
  // True only in the rows with a live listener; a message stored for a push entry or for test-kit
  // mode is not announced to one.
  bool bNotifyListener;
};

void PrintTo(const DecideCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ReceiveDecideTest : public ::testing::TestWithParam<DecideCase> {};

// Situation gives the decision.
TEST_P(ReceiveDecideTest, Decides) {
  const DecideCase& c = GetParam();
  // The braces build the situation that Survey would otherwise gather: listener, filter, setting.
  const ReceiveDecision decision = DecideReceive({c.listener, c.pushFilter, c.bRunWmaTck}, c.pszSender, c.senderKind);
  EXPECT_EQ(decision.fate, c.fate) << decision.pszWhy;
  EXPECT_EQ(decision.bNotifyListener, c.bNotifyListener) << decision.pszWhy;
  // The act step writes this text into its log lines, so every outcome needs one. The null check
  // is an ASSERT because the comparison after it needs a real string.
  ASSERT_NE(decision.pszWhy, nullptr);
  EXPECT_STRNE(decision.pszWhy, "");
  EXPECT_EQ(decision.senderKind, c.senderKind) << "the act step's push launch needs it";
}

const std::optional<std::u16string> kNoEntry;
// Takes numbers that begin with +44, so kFromUk passes and kFromFrance does not.
const std::optional<std::u16string> kUkOnly = u"+44*";

using F = ReceiveFate;
constexpr SenderKind kNum = SenderKind::kNumber;
constexpr SenderKind kName = SenderKind::kText;
using L = PortListener;

// PushFilterMismatchDespiteTestKitMode shows the precedence: there is no listener, so "+44*" is
// tried on +3361234567 and fails, and the message is dropped and recorded although the mode is on.
// With kNoEntry in place of the filter, the mode stores the message, as in
// TestKitModeWithoutEntry.
INSTANTIATE_TEST_SUITE_P(
    Situations, ReceiveDecideTest,
    ::testing::Values(
        // name, listener, push filter, RunWmaTck, sender, its kind; fate, notify listener
        DecideCase{"NobodyWantsIt", L::kNone, kNoEntry, false, kFromUk, kNum, F::kDrop, false},
        DecideCase{"DeadListenerCountsAsNone", L::kDead, kNoEntry, false, kFromUk, kNum, F::kDrop, false},
        DecideCase{"LiveListener", L::kLive, kNoEntry, false, kFromUk, kNum, F::kStore, true},
        DecideCase{"LiveListenerSkipsThePushFilter", L::kLive, kUkOnly, false, kFromFrance, kNum, F::kStore, true},
        DecideCase{"LiveListenerWithMatchingPushEntry", L::kLive, kUkOnly, false, kFromUk, kNum, F::kStore, true},
        DecideCase{"PushFilterMatches", L::kNone, kUkOnly, false, kFromUk, kNum, F::kStore, false},
        DecideCase{"PushFilterMismatchIsRecorded", L::kNone, kUkOnly, false, kFromFrance, kNum, F::kDropRecorded,
                   false},
        DecideCase{"PushFilterMismatchDespiteTestKitMode", L::kNone, kUkOnly, true, kFromFrance, kNum, F::kDropRecorded,
                   false},
        DecideCase{"DeadListenerThenPushFilterMismatch", L::kDead, kUkOnly, false, kFromFrance, kNum, F::kDropRecorded,
                   false},
        DecideCase{"DeadListenerThenPushFilterMatch", L::kDead, u"*", false, kFromFrance, kNum, F::kStore, false},
        DecideCase{"EmptyFilterTakesNoSender", L::kNone, u"", true, kFromUk, kNum, F::kDropRecorded, false},
        DecideCase{"TestKitModeWithoutEntry", L::kNone, kNoEntry, true, kFromUk, kNum, F::kStore, false},
        DecideCase{"DeadListenerThenTestKitMode", L::kDead, kNoEntry, true, kFromFrance, kNum, F::kStore, false},
        // A name that reads like a number is no number.
        DecideCase{"NumberFilterRefusesAName", L::kNone, kUkOnly, false, kFromUk, kName, F::kDropRecorded, false},
        DecideCase{"NumberFilterRefusesANameInTestKitMode", L::kDead, kUkOnly, true, u"+44 BANK", kName,
                   F::kDropRecorded, false},
        DecideCase{"LiveListenerTakesAName", L::kLive, kUkOnly, false, kFromUk, kName, F::kStore, true},
        DecideCase{"CatchAllFilterTakesAName", L::kNone, u"*", false, u"BANK", kName, F::kStore, false},
        DecideCase{"TextFilterTakesAName", L::kNone, u"BANK*", false, u"BANK UK", kName, F::kStore, false}),
    [](const ::testing::TestParamInfo<DecideCase>& info) { return std::string(info.param.pszName); });

}  // namespace
