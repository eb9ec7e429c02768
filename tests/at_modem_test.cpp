// The AT dialect: real modems' transcripts through the reader (echo,
// unsolicited lines before, inside and after a response, shared prefixes,
// two-line +CMT, a prompt without a line end), the choices made from what a
// modem offers, the error words, the simulated modem's answers, and the
// fuzz target's seeds.
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/AtModem.h"
#include "network/ModemSimulator.h"
#include "platform/tpdu.h"
#include "tests/fuzz/at_reader_fuzz_body.h"

namespace {

const std::string kPdu = "07915155550500F0400B915155550501F00000423051315403800A06050413880000C834";

// The events for a transcript, one word each: "done:OK[lines|...]",
// "done:CMS38", "prompt", "cmt:PDU", "cmti:SM,3", "other:LINE".
std::vector<std::string> Events(const std::string& command, bool prompt, const std::vector<std::string>& pieces) {
  modem::AtReader reader;
  reader.Begin(command, prompt);
  std::vector<std::string> words;
  for (const std::string& piece : pieces) {
    reader.Feed(piece);
    while (std::optional<modem::Event> event = reader.Next()) {
      if (event->type == modem::Event::Type::kPrompt) {
        words.push_back("prompt");
        reader.BodySent("0011");
      } else if (event->type == modem::Event::Type::kDone) {
        const modem::Response& r = event->response;
        std::string word = r.final == modem::Final::kOk         ? "done:OK"
                           : r.final == modem::Final::kError    ? "done:ERROR"
                           : r.final == modem::Final::kCmsError ? "done:CMS" + std::to_string(r.code)
                                                                : "done:CME" + std::to_string(r.code);
        for (const std::string& line : r.lines) word += "[" + line + "]";
        words.push_back(word);
      } else {
        const modem::Unsolicited& u = event->unsolicited;
        using Kind = modem::Unsolicited::Kind;
        if (u.kind == Kind::kCmt) words.push_back("cmt:" + u.pdu);
        if (u.kind == Kind::kCds) words.push_back("cds:" + u.pdu);
        if (u.kind == Kind::kCmti) words.push_back("cmti:" + u.memory + "," + std::to_string(u.index));
        if (u.kind == Kind::kCdsi) words.push_back("cdsi:" + u.memory + "," + std::to_string(u.index));
        if (u.kind == Kind::kOther) words.push_back("other:" + u.line);
      }
    }
  }
  return words;
}

struct TranscriptCase {
  const char* name;
  const char* command;
  bool prompt;
  std::vector<std::string> pieces;
  std::vector<std::string> events;
};

const TranscriptCase kTranscripts[] = {
    {"PlainOk", "AT", false, {"\r\nOK\r\n"}, {"done:OK"}},
    {"EchoDespiteAte0IsDropped", "AT+CMEE=1", false, {"AT+CMEE=1\r", "\r\nOK\r\n"}, {"done:OK"}},
    {"AnswerInPiecesOfOneByte",
     "AT+CPIN?",
     false,
     {"\r", "\n", "+", "CPIN: READ", "Y\r\n", "\r\nO", "K", "\r\n"},
     {"done:OK[+CPIN: READY]"}},
    {"UnsolicitedBeforeInsideAndAfter",
     "AT+CPMS?",
     false,
     {"\r\nRING\r\n\r\n+CPMS: \"SM\",1,10\r\n\r\n+CREG: 1\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",3\r\n"},
     {"other:RING", "other:+CREG: 1", "done:OK[+CPMS: \"SM\",1,10]", "cmti:SM,3"}},
    {"CmtiSharesThePrefixOfCmt",
     "AT+CMGR=1",
     false,
     {"\r\n+CMTI: \"SM\",2\r\n+CMGR: 0,,28\r\n" + kPdu + "\r\n\r\nOK\r\n"},
     {"cmti:SM,2", "done:OK[+CMGR: 0,,28][" + kPdu + "]"}},
    {"CmtTakesTwoLinesInsideAResponse",
     "AT+CSQ",
     false,
     {"\r\n+CMT: ,28\r\n", kPdu + "\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
     {"cmt:" + kPdu, "done:OK[+CSQ: 20,99]"}},
    {"CdsTakesTwoLines", "AT", false, {"\r\n+CDS: 25\r\n0006\r\nOK\r\n"}, {"cds:0006", "done:OK"}},
    {"CregAnswersItsOwnCommand", "AT+CREG?", false, {"\r\n+CREG: 0,1\r\n\r\nOK\r\n"}, {"done:OK[+CREG: 0,1]"}},
    {"PromptEndsNoLine",
     "AT+CMGS=22",
     true,
     {"\r\n> ", "0011\x1A\r\n+CMGS: 7\r\n\r\nOK\r\n"},
     {"prompt", "done:OK[+CMGS: 7]"}},
    {"PromptAloneAtThePieceEnd",
     "AT+CMGS=22",
     true,
     {"\r\n>", " \r\n+CMGS: 8\r\nOK\r\n"},
     {"prompt", "done:OK[+CMGS: 8]"}},
    {"CmsErrorInsteadOfThePrompt", "AT+CMGS=22", true, {"\r\n+CMS ERROR: 38\r\n"}, {"done:CMS38"}},
    {"CmeErrorWithText", "AT+CPIN?", false, {"\r\n+CME ERROR: SIM not inserted\r\n"}, {"done:CME-1"}},
    {"CmtWithoutItsPduDoesNotSwallowTheFinal",
     "AT",
     false,
     {"\r\n+CMT: ,28\r\nOK\r\n"},
     {"other:+CMT: ,28", "done:OK"}},
    {"ListLineWithoutItsPdu", "AT+CMGL=4", false, {"\r\n+CMGL: 1,0,,28\r\nERROR\r\n"}, {"done:ERROR[+CMGL: 1,0,,28]"}},
    {"VendorLinesAreUnsolicited", "AT+CNUM", false, {"\r\n^BOOT:1,2\r\n\r\nOK\r\n"}, {"other:^BOOT:1,2", "done:OK"}},
};

class Transcripts : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcripts, GiveTheirEvents) {
  const TranscriptCase& c = GetParam();
  EXPECT_EQ(Events(c.command, c.prompt, c.pieces), c.events);
}

INSTANTIATE_TEST_SUITE_P(AtReader, Transcripts, ::testing::ValuesIn(kTranscripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AtReader, UnsolicitedWithoutACommandAndAnOverlongLineAreBounded) {
  modem::AtReader reader;
  reader.Feed("\r\n+CMTI: \"ME\",12\r\n" + std::string(100000, 'x') + "\r\nOK\r\n");
  std::vector<std::string> lines;
  while (std::optional<modem::Event> event = reader.Next()) lines.push_back(event->unsolicited.line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), modem::kMaxLineLength);
  EXPECT_EQ(lines[2], "OK");  // a final result with nothing in flight is a stray line
}

TEST(AtModem, SplitsTheSmscPrefix) {
  EXPECT_EQ(modem::SplitSmsc(coding::Bytes{0x00, 0x01, 0x02}), (coding::Bytes{0x01, 0x02}));
  EXPECT_EQ(modem::SplitSmsc(coding::Bytes{0x02, 0x91, 0x51, 0x04}), (coding::Bytes{0x04}));
  EXPECT_FALSE(modem::SplitSmsc(coding::Bytes{0x05, 0x91}).has_value());
  EXPECT_FALSE(modem::SplitSmsc(coding::Bytes{}).has_value());
  EXPECT_EQ(modem::SubmitPdu(coding::Bytes{0x01, 0xAB}), "0001AB");
}

TEST(AtModem, ChoosesStorageAndIndicationsFromWhatIsOffered) {
  EXPECT_EQ(modem::ChooseStorage("+CPMS: (\"ME\",\"SM\"),(\"ME\",\"SM\"),(\"SM\")"), "\"SM\",\"SM\",\"SM\"");
  EXPECT_EQ(modem::ChooseStorage("+CPMS: (\"ME\",\"MT\"),(\"ME\")"), "\"ME\",\"ME\"");
  EXPECT_EQ(modem::ChooseIndications("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)", true)->Arguments(), "2,2,0,0,0");
  EXPECT_EQ(modem::ChooseIndications("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)", false)->Arguments(), "2,1,0,0,0");
  EXPECT_EQ(modem::ChooseIndications("+CNMI: (1),(0,1),(0),(0),(1)", true)->Arguments(), "1,1,0,0,1");
  EXPECT_FALSE(modem::ChooseIndications("+CNMI: (0),(0,1)", true).has_value());
  EXPECT_FALSE(modem::ChooseIndications("+CNMI: garbage", true).has_value());
}

TEST(AtModem, CmsErrorWords) {
  const std::pair<int, std::uint32_t> kWords[] = {
      {38, 0x81000447u}, {41, 0x81000448u},  {42, 0x81000448u}, {47, 0x81000448u},
      {22, 0x81000449u}, {500, 0x810101F4u}, {0, 0x81010000u},  {-1, modem::kPlainErrorWord},
  };
  for (const auto& [n, word] : kWords) EXPECT_EQ(modem::CmsErrorWord(n), word) << n;
  // A simulated modem tells a network's word as the cause that gives it back.
  for (const std::uint32_t word : {0x81000447u, 0x81000448u, 0x81000449u, 0x810101F4u, 0x81010000u}) {
    EXPECT_EQ(modem::CmsErrorWord(modem::CmsCauseOf(word)), word) << word;
  }
  EXPECT_EQ(modem::CmsCauseOf(0x80004005u), 500);
}

// ---- the simulated modem ----------------------------------------------------------

std::string Say(simnet::ModemSimulator* sim, const std::string& bytes) {
  std::string out;
  for (const auto& piece : sim->Feed(bytes)) out += piece.bytes;
  return out;
}

TEST(ModemSimulator, LoopsAMessageToItsOwnNumberBackAsCmtUntilAcknowledged) {
  simnet::ModemSimulator sim("+15555550100");
  for (const char* setup : {"ATE0\r", "AT+CSMS=1\r", "AT+CNMI=2,2,0,0,0\r"}) Say(&sim, setup);
  EXPECT_EQ(Say(&sim, "AT+CMGS=22\r"), "\r\n> ");
  const std::string out = Say(&sim, "0041000B915155550501F000110A06050413880000C834\x1A");
  ASSERT_EQ(out.rfind("\r\n+CMGS: 0\r\n\r\nOK\r\n\r\n+CMT: ,28\r\n07915155550500F0440B915155550501F00011", 0), 0u)
      << out;
  EXPECT_EQ(Say(&sim, "AT+CNMA\r"), "\r\nOK\r\n");
  EXPECT_EQ(Say(&sim, "AT+CNMA\r"), "\r\n+CMS ERROR: 340\r\n");
}

TEST(ModemSimulator, QuirksRefuseSendsAndStoreUntilRoomIsMade) {
  simnet::ModemSimulator sim("+15555550100");
  std::string problem;
  ASSERT_TRUE(simnet::ApplyQuirk("cms-error 1", &sim.Quirks(), &problem));
  ASSERT_TRUE(simnet::ApplyQuirk("storage-full", &sim.Quirks(), &problem));
  EXPECT_FALSE(simnet::ApplyQuirk("cms-error x", &sim.Quirks(), &problem));
  Say(&sim, "ATE0\rAT+CNMI=2,1,0,0,0\r");
  Say(&sim, "AT+CMGS=22\r");
  EXPECT_EQ(Say(&sim, "0041000B915155550501F000110A06050413880000C834\x1A"), "\r\n+CMS ERROR: 500\r\n");
  const coding::Bytes tpdu = *tpdu::ParseHex(kPdu.substr(16));
  EXPECT_TRUE(sim.Deliver(tpdu).empty());  // no room: the network keeps it
  sim.Quirks().storageFull = false;
  Say(&sim, "AT+CMGS=22\r");
  const std::string out = Say(&sim, "0041000B915155550501F000110A06050413880000C834\x1A");
  EXPECT_NE(out.find("+CMTI: \"SM\",1"), std::string::npos) << out;
  EXPECT_NE(out.find("+CMTI: \"SM\",2"), std::string::npos) << out;
  EXPECT_EQ(Say(&sim, "AT+CMGD=1\r"), "\r\nOK\r\n");
  EXPECT_EQ(Say(&sim, "AT+CMGD=1\r"), "\r\n+CMS ERROR: 321\r\n");
}

TEST(ModemSimulator, AsANetworksMemberItAnswersASendOnceTheNetworkDid) {
  simnet::ModemSimulator sim("+15555550100");
  sim.SetLoopBack(false);
  const std::string body = "0041000B915155550501F000110A06050413880000C834\x1A";
  Say(&sim, "ATE0\r");
  Say(&sim, "AT+CMGS=22\r");
  EXPECT_EQ(Say(&sim, body), "");
  EXPECT_TRUE(sim.SubmitWaiting());
  ASSERT_EQ(sim.Sent().size(), 1u);
  auto said = [](const std::vector<simnet::ModemSimulator::Output>& out) {
    std::string text;
    for (const auto& piece : out) text += piece.bytes;
    return text;
  };
  EXPECT_EQ(said(sim.SubmitAnswered(41)), "\r\n+CMS ERROR: 41\r\n");
  EXPECT_EQ(said(sim.SubmitAnswered(std::nullopt)), "");  // nothing waits
  Say(&sim, "AT+CMGS=22\r");
  Say(&sim, body);
  EXPECT_EQ(said(sim.SubmitAnswered(std::nullopt)), "\r\n+CMGS: 0\r\n\r\nOK\r\n");
  // Unplugged under a send: its late answer does not answer the next one.
  Say(&sim, "AT+CMGS=22\r");
  Say(&sim, body);
  sim.Unplugged();
  Say(&sim, "ATE0\r");
  Say(&sim, "AT+CMGS=22\r");
  Say(&sim, body);
  EXPECT_EQ(said(sim.SubmitAnswered(std::nullopt)), "");
  EXPECT_EQ(said(sim.SubmitAnswered(std::nullopt)), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
}

// ---- a network's deliveries and their answers ----------------------------------------

using Answers = std::vector<std::pair<std::uint32_t, bool>>;

Answers TakeAnswers(simnet::ModemSimulator* sim) {
  Answers answers;
  for (const auto& answer : sim->TakeAnswers()) answers.emplace_back(answer.deliveryId, answer.bTaken);
  return answers;
}

std::string Said(const std::vector<simnet::ModemSimulator::Output>& out) {
  std::string text;
  for (const auto& piece : out) text += piece.bytes;
  return text;
}

// A member modem whose TE acknowledges +CMT (AT+CSMS=1, +CMT indications).
struct AckedModem {
  AckedModem() {
    sim.SetLoopBack(false);
    for (const char* setup : {"ATE0\r", "AT+CSMS=1\r", "AT+CNMI=2,2,0,0,0\r"}) Say(&sim, setup);
  }
  simnet::ModemSimulator sim{"+15555550100"};
  const coding::Bytes tpdu = *tpdu::ParseHex(kPdu.substr(16));
};

TEST(ModemSimulator, AnAcknowledgedCmtIsAnsweredToTheNetworkAsTheTeAnswersIt) {
  struct Case {
    const char* ack;
    bool bTaken;
  };
  for (const Case& c : {Case{"AT+CNMA\r", true}, Case{"AT+CNMA=1\r", true}, Case{"AT+CNMA=2\r", false}}) {
    AckedModem m;
    EXPECT_NE(Said(m.sim.Deliver(m.tpdu, 7)).find("+CMT: ,"), std::string::npos) << c.ack;
    EXPECT_TRUE(m.sim.AwaitedAck().has_value());
    EXPECT_EQ(Said(m.sim.Deliver(m.tpdu, 8)), "") << c.ack;  // one at a time
    EXPECT_EQ(TakeAnswers(&m.sim), Answers{}) << c.ack;
    const std::string out = Say(&m.sim, c.ack);
    EXPECT_EQ(out.rfind("\r\nOK\r\n\r\n+CMT: ,", 0), 0u) << c.ack << out;  // then the next one
    EXPECT_EQ(TakeAnswers(&m.sim), (Answers{{7, c.bTaken}})) << c.ack;
    EXPECT_EQ(Say(&m.sim, "AT+CNMA\r"), "\r\nOK\r\n");
    EXPECT_EQ(TakeAnswers(&m.sim), (Answers{{8, true}})) << c.ack;
    EXPECT_EQ(Say(&m.sim, "AT+CNMA=2\r"), "\r\n+CMS ERROR: 340\r\n");
    EXPECT_EQ(TakeAnswers(&m.sim), Answers{}) << c.ack;
    EXPECT_FALSE(m.sim.AwaitedAck().has_value());
  }
}

TEST(ModemSimulator, AnUnplugKeepsAnUnacknowledgedCmtAndItIsAnsweredOnce) {
  AckedModem m;
  Said(m.sim.Deliver(m.tpdu, 7));
  const std::optional<std::uint64_t> before = m.sim.AwaitedAck();
  ASSERT_TRUE(before.has_value());
  m.sim.Unplugged();
  EXPECT_EQ(TakeAnswers(&m.sim), Answers{});  // still the modem's
  EXPECT_FALSE(m.sim.AwaitedAck().has_value());
  EXPECT_EQ(Said(m.sim.AckTimedOut(*before)), "");  // a stale bound does not answer it
  EXPECT_EQ(TakeAnswers(&m.sim), Answers{});
  for (const char* setup : {"ATE0\r", "AT+CSMS=1\r"}) Say(&m.sim, setup);
  EXPECT_NE(Say(&m.sim, "AT+CNMI=2,2,0,0,0\r").find("+CMT: ,"), std::string::npos);  // indicated again
  ASSERT_TRUE(m.sim.AwaitedAck().has_value());
  EXPECT_NE(*m.sim.AwaitedAck(), *before);
  EXPECT_EQ(Say(&m.sim, "AT+CNMA\r"), "\r\nOK\r\n");
  EXPECT_EQ(TakeAnswers(&m.sim), (Answers{{7, true}}));
  EXPECT_EQ(Say(&m.sim, "AT+CNMA\r"), "\r\n+CMS ERROR: 340\r\n");
  EXPECT_EQ(TakeAnswers(&m.sim), Answers{});
}

TEST(ModemSimulator, NoAcknowledgementInTimeRefusesTheCmtToTheNetwork) {
  AckedModem m;
  Said(m.sim.Deliver(m.tpdu, 7));
  Said(m.sim.Deliver(m.tpdu, 8));
  const std::uint64_t first = *m.sim.AwaitedAck();
  EXPECT_NE(Said(m.sim.AckTimedOut(first)).find("+CMT: ,"), std::string::npos);  // the next one goes
  EXPECT_EQ(TakeAnswers(&m.sim), (Answers{{7, false}}));
  EXPECT_EQ(Said(m.sim.AckTimedOut(first)), "");
  EXPECT_EQ(TakeAnswers(&m.sim), Answers{});
  EXPECT_EQ(Say(&m.sim, "AT+CNMA\r"), "\r\nOK\r\n");  // acknowledges the second
  EXPECT_EQ(TakeAnswers(&m.sim), (Answers{{8, true}}));
}

TEST(ModemSimulator, WhatTheModemHoldsIsTakenAtOnce) {
  struct Case {
    const char* name;
    std::vector<const char*> setup;
    bool bClass2;
    bool bStorageFull;
  };
  const Case cases[] = {
      {"+CMTI", {"AT+CNMI=2,1,0,0,0\r"}, false, false},
      {"+CMTI, storage full", {"AT+CNMI=2,1,0,0,0\r"}, false, true},
      {"class 2 in +CMT mode", {}, true, false},
      {"+CMT without acknowledgement", {"AT+CSMS=0\r"}, false, false},
  };
  for (const Case& c : cases) {
    AckedModem m;
    m.sim.Quirks().storageFull = c.bStorageFull;
    for (const char* line : c.setup) Say(&m.sim, line);
    coding::Bytes tpdu = m.tpdu;
    if (c.bClass2) tpdu[10] = 0x12;  // the data coding scheme: class 2
    Said(m.sim.Deliver(tpdu, 5));
    EXPECT_EQ(TakeAnswers(&m.sim), (Answers{{5, true}})) << c.name;
    EXPECT_FALSE(m.sim.AwaitedAck().has_value()) << c.name;
    Say(&m.sim, "AT+CNMA=2\r");
    EXPECT_EQ(TakeAnswers(&m.sim), Answers{}) << c.name;
  }
  // A message without a network's delivery (looped back, or handed in) has
  // nobody to answer.
  AckedModem m;
  Said(m.sim.Deliver(m.tpdu));
  Say(&m.sim, "AT+CNMA\r");
  EXPECT_EQ(TakeAnswers(&m.sim), Answers{});
}

// ---- the fuzz target's seeds ---------------------------------------------------------

TEST(AtReaderFuzz, SeedsKeepTrackOfTheCommandInFlight) {
  const std::string dir = std::string(OSTRID_SOURCE_DIR) + "/tests/fuzz/corpus/at_reader";
  DIR* folder = ::opendir(dir.c_str());
  ASSERT_NE(folder, nullptr) << dir;
  int seeds = 0;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(dir + "/" + entry->d_name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const std::string seed = bytes.str();
    EXPECT_EQ(atfuzz::AtReaderOne(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), "")
        << entry->d_name;
    ++seeds;
  }
  ::closedir(folder);
  EXPECT_GT(seeds, 0);
}

}  // namespace
