// The ostrid tool's skeleton (tools/Command.h) without the tool: a command
// declared here is parsed, described and completed by the same table code the
// real commands use; the shared number parsers; the one error type; and the
// device's path names that other layers spell as well.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/MsgStoreDisk.h"
#include "daemon/StatusSnapshot.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/radio_protocol.h"
#include "tests/support/TestSupport.h"
#include "tools/Command.h"

namespace {

int RunNothing(const std::vector<std::string>&) { return 0; }

// A command of the shapes the tool has: verbs with a value option, a flag, a
// required option, a repeated option, a synopsis of its own.
const tools::Command kProbe{
    .name = "zprobe",
    .summary = "a command of the skeleton's tests",
    .verbs =
        {{.name = "wait", .operands = "NAME", .options = {{"--timeout", "S", "a number of seconds"}}, .maxOperands = 1},
         {.name = "make", .options = {{"--class", "NAME", nullptr, true}, {"--json"}}, .maxOperands = 0},
         {.name = "send", .options = {{"--pdu", "HEX"}}, .synopsis = "--pdu HEX [--pdu HEX...]"}},
    .description = "what zprobe does.\n",
    .run = RunNothing,
};
const tools::CommandRegistration kProbeRegistration(kProbe);

const tools::Verb& VerbOf(const char* name) { return *tools::FindVerb(kProbe, name); }

// ---- parsing -------------------------------------------------------------------

TEST(ToolParseArgs, OptionsOperandsAndProblems) {
  struct Case {
    const char* verb;
    std::vector<std::string> args;
    std::string problem;  // ParseProblem::Text, empty when accepted
    std::vector<std::string> operands;
  };
  const std::vector<Case> cases = {
      {"wait", {"E"}, "", {"E"}},
      {"wait", {"--timeout", "5", "E"}, "", {"E"}},  // options before operands too
      {"wait", {"E", "--timeout"}, "--timeout needs a number of seconds", {}},
      {"wait", {"E", "F"}, "unexpected argument 'F'", {}},
      {"wait", {"E", "--json"}, "unexpected argument '--json'", {}},  // another verb's option
      {"make", {"--class", "C", "--json"}, "", {}},
      {"make", {"--class"}, "--class needs a value", {}},
      {"make", {"extra"}, "unexpected argument 'extra'", {}},
      {"send", {"--pdu", "00", "--pdu", "01"}, "", {}},
      {"wait", {"-5"}, "", {"-5"}},  // a negative number is an operand, not an option
      {"wait", {"--"}, "", {"--"}},
  };
  for (const Case& c : cases) {
    tools::ParsedArgs parsed;
    std::optional<tools::ParseProblem> problem = tools::ParseArgs(VerbOf(c.verb), c.args, 0, &parsed);
    EXPECT_EQ(problem ? problem->Text(VerbOf(c.verb)) : "", c.problem) << c.verb << " " << c.args.size();
    if (!problem) {
      EXPECT_EQ(parsed.operands, c.operands) << c.verb;
    }
  }
}

TEST(ToolParseArgs, ValuesFlagsAndRepeats) {
  tools::ParsedArgs parsed;
  ASSERT_FALSE(tools::ParseArgs(VerbOf("send"), {"send", "--pdu", "00", "--pdu", "01"}, 1, &parsed));
  EXPECT_EQ(parsed.Values("--pdu"), (std::vector<std::string>{"00", "01"}));
  EXPECT_EQ(parsed.Value("--pdu"), "01");
  EXPECT_FALSE(parsed.Value("--from"));

  tools::ParsedArgs made;
  ASSERT_FALSE(tools::ParseArgs(VerbOf("make"), {"--json", "--class", ""}, 0, &made));
  EXPECT_TRUE(made.Has("--json"));
  EXPECT_EQ(made.Value("--class"), "");  // an empty value is still given
}

TEST(ToolParseArgs, VerbAndUsageErrorsNameTheHelp) {
  auto messageOf = [](const std::vector<std::string>& args) {
    try {
      const tools::Verb& verb = tools::VerbOrThrow(kProbe, args);
      tools::ParseOrThrow(kProbe, verb, args, 1);
    } catch (const tools::ToolError& e) {
      EXPECT_EQ(e.Status(), 1);
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(messageOf({}), "missing verb (see ostrid zprobe --help)");
  EXPECT_EQ(messageOf({"listen"}), "unknown verb 'listen' (see ostrid zprobe --help)");
  EXPECT_EQ(messageOf({""}), "unknown verb '' (see ostrid zprobe --help)");
  EXPECT_EQ(messageOf({"wait", "E", "--loud"}), "unexpected argument '--loud' (see ostrid zprobe --help)");
  EXPECT_EQ(messageOf({"wait", "E"}), "");
}

// A command with words of its own: a verb whose words are a grammar of
// their own, and its own lines for command-line problems.
std::string OwnWords(const tools::Verb& verb, const tools::ParseProblem& problem) {
  return std::string("zown ") + verb.name + ": " +
         (problem.kind == tools::ParseProblem::kMissingValue ? "no value for " : "bad ") + problem.arg;
}
const tools::Command kOwn{
    .name = "zown",
    .summary = "a command with its own words",
    .verbs = {{.name = "fault", .options = {{"--code", "HEX"}}, .synopsis = "FAULT", .wordsOnly = true},
              {.name = "find", .options = {{"--class", "NAME"}}, .maxOperands = 0}},
    .description = "what zown does.\n",
    .run = RunNothing,
    .problemText = OwnWords,
    .verbProblem = "zown: which verb?",
};

TEST(ToolParseArgs, WordsOnlyAndOwnProblemLines) {
  auto run = [](const std::vector<std::string>& args, tools::ParsedArgs* pParsed) {
    try {
      *pParsed = tools::ParseOrThrow(kOwn, tools::VerbOrThrow(kOwn, args), args, 1);
    } catch (const tools::ToolError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  tools::ParsedArgs parsed;
  EXPECT_EQ(run({"fault", "refuse-sends", "1", "--code", "--x", "-h"}, &parsed), "");
  EXPECT_EQ(parsed.operands, (std::vector<std::string>{"refuse-sends", "1", "--code", "--x", "-h"}));
  EXPECT_TRUE(parsed.options.empty());
  EXPECT_EQ(run({"find", "--colour"}, &parsed), "zown find: bad --colour (see ostrid zown --help)");
  EXPECT_EQ(run({"find", "--class"}, &parsed), "zown find: no value for --class (see ostrid zown --help)");
  EXPECT_EQ(run({"find", "x"}, &parsed), "zown find: bad x (see ostrid zown --help)");
  EXPECT_EQ(run({}, &parsed), "zown: which verb? (see ostrid zown --help)");
  EXPECT_EQ(run({"lift"}, &parsed), "zown: which verb? (see ostrid zown --help)");
  // Completion and usage still follow the declared options.
  EXPECT_EQ(tools::UsageLine(kOwn, kOwn.verbs[0]), "ostrid zown fault FAULT");
}

TEST(ToolParseArgs, TimeoutOption) {
  tools::ParsedArgs parsed;
  DWORD dwMs = 7;
  tools::TimeoutOption("zprobe", parsed, &dwMs);
  EXPECT_EQ(dwMs, 7u);  // absent: kept
  parsed.options["--timeout"] = {"0.25"};
  tools::TimeoutOption("zprobe", parsed, &dwMs);
  EXPECT_EQ(dwMs, 250u);
  parsed.options["--timeout"] = {"x"};
  try {
    tools::TimeoutOption("zprobe", parsed, &dwMs);
    ADD_FAILURE() << "accepted x";
  } catch (const tools::ToolError& e) {
    EXPECT_STREQ(e.what(), "bad --timeout 'x' (see ostrid zprobe --help)");
  }
}

// ---- help and completion -----------------------------------------------------------

TEST(ToolHelp, UsageLinesFollowTheDeclaration) {
  EXPECT_EQ(tools::HelpText(kProbe),
            "usage: ostrid zprobe wait NAME [--timeout S]\n"
            "       ostrid zprobe make --class NAME [--json]\n"
            "       ostrid zprobe send --pdu HEX [--pdu HEX...]\n"
            "\n"
            "what zprobe does.\n");
  EXPECT_NE(tools::TopHelpText().find("\n  zprobe   a command of the skeleton's tests\n"), std::string::npos);
}

TEST(ToolCompletion, FollowsCommandThenVerb) {
  using Words = std::vector<std::string>;
  auto offered = [](const Words& words, const std::string& word) {
    Words all = tools::Completions(words);
    return std::find(all.begin(), all.end(), word) != all.end();
  };
  EXPECT_TRUE(offered({}, "zprobe"));
  EXPECT_TRUE(offered({}, "--version"));
  EXPECT_TRUE(offered({"zprobe"}, "make"));
  EXPECT_FALSE(offered({"zprobe"}, "--json"));
  EXPECT_TRUE(offered({"zprobe", "make"}, "--json"));
  EXPECT_TRUE(offered({"zprobe", "make"}, "--help"));
  EXPECT_FALSE(offered({"zprobe", "make"}, "--timeout"));  // wait's, not make's
  EXPECT_TRUE(offered({"zprobe", "wait", "E"}, "--timeout"));
  EXPECT_TRUE(tools::Completions({"zprobe", "wait", "--timeout"}).empty());  // the value is the user's
  EXPECT_TRUE(tools::Completions({"zprobe", "listen"}).empty());
  EXPECT_TRUE(tools::Completions({"nosuch"}).empty());
}

// ---- the shared parsers and the device -------------------------------------------

TEST(ToolParsers, Seconds) {
  const std::vector<std::pair<std::string, std::optional<DWORD>>> cases = {
      {"5", 5000},
      {"0.25", 250},
      {".5", 500},
      {"0", 0},
      {"0.0001", 1},  // rounded up
      {"", {}},
      {".", {}},
      {"1.2.3", {}},
      {"-1", {}},
      {"1e3", {}},
      {"5s", {}},
      {" 5", {}},
      {"4294967", 4294967000u},
      {"4294968", {}},  // INFINITE or more
      {std::string(33, '1'), {}},
  };
  for (const auto& [text, expected] : cases) {
    DWORD dwMs = 12345;
    const bool ok = tools::ParseSeconds(text, &dwMs);
    EXPECT_EQ(ok, expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(dwMs, *expected) << text;
    }
    if (!expected) {
      EXPECT_EQ(dwMs, 12345u) << text;
    }
  }
}

TEST(ToolParsers, Port) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"1", 1},   {"65535", 65535}, {"05000", 5000}, {"0", {}},      {"65536", {}}, {"", {}},
      {"-1", {}}, {"+1", {}},       {"0x10", {}},    {"123456", {}}, {"5000 ", {}},
  };
  for (const auto& [text, expected] : cases) {
    std::uint16_t wPort = 0;
    EXPECT_EQ(tools::ParsePort(text, &wPort), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(wPort, *expected) << text;
    }
  }
}

TEST(ToolParsers, HelpArguments) {
  EXPECT_TRUE(tools::WantsHelp({"wait", "-h"}));
  EXPECT_TRUE(tools::WantsHelp({"/?"}));
  EXPECT_FALSE(tools::WantsHelp({"--helpful", "help"}));
}

TEST(ToolDevice, RequireExistingDeviceRefusesAMissingRootAndMakesNone) {
  testsupport::TempDevice device;
  tools::RequireExistingDevice();  // the temporary root exists
  const std::string missing = device.Root() + "/mistyped";
  ::setenv("OSTRID_DEVICE", missing.c_str(), 1);
  try {
    tools::RequireExistingDevice();
    ADD_FAILURE() << "accepted " << missing;
  } catch (const tools::ToolError& e) {
    EXPECT_EQ(std::string(e.what()),
              "no device at " + missing + " (set OSTRID_DEVICE or start the daemon to create it)");
  }
  struct stat st;
  EXPECT_NE(::stat(missing.c_str(), &st), 0);
  platform::SetDeviceCreationAllowed(true);
}

TEST(ToolErrors, PlatformResultsBecomeOneLine) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_STREQ(tools::LastErrorFailure("cannot open event E").what(), "cannot open event E: error 2");
  EXPECT_STREQ(tools::HresultFailure("open 5000", static_cast<HRESULT>(0x81000704u)).what(), "open 5000: 0x81000704");
  EXPECT_EQ(tools::ToolError("x", 2).Status(), 2);
}

// The names other layers still spell themselves must be the same files.
TEST(DevicePaths, OtherLayersNameTheSameFiles) {
  EXPECT_STREQ(radio::kSocketName, platform::paths::kRadioSocket);
  EXPECT_STREQ(MsgStoreDisk::kFileName, platform::paths::kStoreDb);
  EXPECT_STREQ(status::kSnapshotName, platform::paths::kDaemonStatus);
  EXPECT_EQ(platform::paths::Under("/r", platform::paths::kOutbox), "/r/radio/outbox.jsonl");
}

}  // namespace
