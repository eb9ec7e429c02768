// The simulated network's logic, apart from any socket: the subscribers it
// serves (a device each, with its number), the RIL handles registered on a
// subscriber, its message reference counter, outbox and faults, deliveries
// handed to every handle, and the routing of a submitted SMS by its
// destination number. network/RadioLink carries the frames between a device's
// connections and a Subscriber; tests drive both classes directly.
//
// The pieces, kept apart so that one network can later serve several devices
// and pass messages for unknown numbers to a gateway:
//   - SimNetwork routes between subscribers and runs the timer for delayed
//     results; it knows no connection;
//   - Subscriber is one device's side of the network: what its connections
//     ask for, answered through each handle's FrameSink;
//   - the TPDU codec (platform/tpdu.h) and the outbox format (Outbox.h) are
//     used by both and know neither.
//
// Contract:
// - Thread-safe: any call may come from any connection's thread. Each
//   Subscriber guards its state with its own lock; SimNetwork guards its
//   subscribers and its timer with its own. No call holds one subscriber's
//   lock while it takes another's, so routing between subscribers cannot
//   deadlock.
// - Frames for a handle go to its FrameSink in the order the subscriber
//   decided them.
// - Nothing a connection sends makes the network fail: an undecodable TPDU is
//   refused, an answer nobody waits for is ignored. What the network keeps
//   per handle and per pending delivery is bounded by the frames that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network/ControlProtocol.h"
#include "network/MessageStore.h"
#include "network/Outbox.h"
#include "network/RadioService.h"
#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/thread_annotations.h"
#include "platform/tpdu.h"
#include "platform/win_types.h"

namespace simnet {

// ---- numbers -------------------------------------------------------------------

// A subscriber's number: its digits, international when written with "+".
struct Number {
  std::string digits;  // 1..20 decimal digits
  bool international = false;

  // "+15555550100" or "4471234567".
  std::string Text() const { return (international ? "+" : "") + digits; }
};

// "+digits" (international) or "digits" (national), 1..20 digits; otherwise
// std::nullopt.
std::optional<Number> ParseNumber(std::string_view text);

// Whether a destination address names a subscriber's number: the same
// digits, or a national form of the number (its international digits
// without a country code of 1 to 3 digits). An alphanumeric address names
// none.
bool NumberMatches(const Number& number, const tpdu::Address& destination);

// The TP-OA of a message from this number: type international or national,
// numbering plan E.164.
tpdu::Address AddressOf(const Number& number);

// ---- faults ----------------------------------------------------------------------

// The faults `ostrid radio fault` injects. This is their one grammar:
//   refuse-registrations N [--code HEX]   the next N registrations are refused
//                                         with the code (default RIL_E_OPNOTALLOWED)
//   refuse-sends N [--code HEX]           the next N sends are refused at once
//                                         (kSubmitAck with the code, no result)
//   fail-sends N --word HEX [--skip K]    after K good sends, N sends are answered
//                                         RIL_RESULT_ERROR with the word; nothing stored
//   delay-results MS                      every result waits MS ms (0: none)
//   silent                                sends are accepted and never answered
//   clear                                 ends every fault
// N is 1..1000000, K 0..1000000, MS 0..600000; HEX is 1..8 hex digits with or
// without "0x", and a code must be a failure (its top bit set). A fault lasts
// until used up or cleared; giving a kind again replaces the one before.
enum class FaultKind {
  kRefuseRegistrations,
  kRefuseSends,
  kFailSends,
  kDelayResults,
  kSilent,
  kClear,
  kDetach,  // a member of a network: ParseMemberFault
  kDrop,    // a member of a network: ParseMemberFault
};

struct Fault {
  FaultKind kind = FaultKind::kClear;
  std::uint32_t count = 0;              // refuse-*, fail-sends
  HRESULT code = RIL_E_OPNOTALLOWED;    // refuse-*
  std::uint32_t word = 0;               // fail-sends
  std::uint32_t skip = 0;               // fail-sends
  std::uint32_t delayMilliseconds = 0;  // delay-results
};

// Parses the words of a fault (separated by blanks). False with one line in
// *pProblem that says what is wrong.
bool ParseFault(std::string_view spec, Fault* pFault, std::string* pProblem);

// The faults of one member of a network: ParseFault's, and
//   detach                                the member is unreachable: messages
//                                         routed to it are not delivered
//   drop N                                the next N messages routed to it
//                                         are lost by the network
// (`clear` ends these too).
bool ParseMemberFault(std::string_view spec, Fault* pFault, std::string* pProblem);

// The faults in force on one subscriber and what they do to the next
// registration or send. Not thread-safe: its owner's lock guards it.
class FaultTable {
 public:
  // Sets a fault (replacing one of its kind), or ends all for kClear.
  void Apply(const Fault& fault);

  // S_OK, or the code of a refusal (which is used up).
  HRESULT NextRegistration();

  // What becomes of the next send that decoded.
  struct SendOutcome {
    enum class What { kGood, kRefuse, kSilent, kFail };
    What what = What::kGood;
    HRESULT code = S_OK;                  // kRefuse: the acknowledgement's code
    std::uint32_t word = 0;               // kFail: the result's error word
    std::uint32_t delayMilliseconds = 0;  // kGood, kFail: how long the result waits
  };
  SendOutcome NextSend();

  // What becomes of the next message routed to the subscriber.
  enum class DeliveryOutcome { kGood, kDetached, kDrop };
  DeliveryOutcome NextDelivery();
  // Whether the member is detached (NextDelivery would say so), using up
  // nothing.
  bool NextDeliveryWouldDetach() const;

 private:
  std::uint32_t m_refuseRegistrations = 0;
  HRESULT m_registrationCode = RIL_E_OPNOTALLOWED;
  std::uint32_t m_refuseSends = 0;
  HRESULT m_sendCode = RIL_E_OPNOTALLOWED;
  std::uint32_t m_failSends = 0;
  std::uint32_t m_failSkip = 0;
  std::uint32_t m_failWord = 0;
  std::uint32_t m_delayMilliseconds = 0;
  bool m_bSilent = false;
  bool m_bDetached = false;
  std::uint32_t m_drop = 0;
};

// ---- the network -----------------------------------------------------------------

// A delivery's answer when no handle for messages is registered.
inline constexpr char kNoDeviceRegistered[] = "no device is registered with the radio (is the daemon running?)";

class SimNetwork;

// The network's way out: where an SMS-SUBMIT to a number no member has goes
// (the gateway registered at the network's socket, network/Gateway.h).
class GatewayPort {
 public:
  // The sender's result: RIL_RESULT_OK with the message reference, or
  // RIL_RESULT_ERROR with the radio's error word.
  using Done = std::function<void(std::uint32_t code, std::uint32_t word)>;

  virtual ~GatewayPort() = default;
  // Hands over one message (its id is the port's to choose). `done` is called
  // exactly once, from any thread, perhaps before Forward returns. Must not
  // block and must not call into the network.
  virtual void Forward(GatewaySubmitFrame message, Done done) = 0;
};

// One device's side of the network: the radio service (and control) its
// connections are served through. Each call answers through the sinks of
// the handles concerned.
class Subscriber : public RadioService, public RadioControl {
 public:
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const Number& number() const { return m_number; }

  // A handle's kRegister, answered with kRegistered through `sink` (on
  // success radio::kTakesMemoryAvailable: the network takes the notice).
  // Returns S_OK and stores the handle's id in *pId; or refuses (storing nothing)
  // with E_INVALIDARG for an index outside 1..15, or the code of a
  // refuse-registrations fault. The handle stays registered, with its index
  // and classes, until Unregister.
  HRESULT Register(std::shared_ptr<FrameSink> sink, const radio::RegisterFrame& frame, HandleId* pId) override
      OSTRID_EXCLUDES(m_mutex);

  // The handle's connection closed: it is forgotten, and deliveries waiting
  // for it end with an error.
  void Unregister(HandleId id) override OSTRID_EXCLUDES(m_mutex);

  // A handle's kSubmit: an undecodable SMS-SUBMIT is refused (kSubmitAck
  // E_INVALIDARG); then the faults decide; a good send gets kSubmitAck S_OK,
  // the next TP-MR (0..255, wrapping), and kSendResult RIL_RESULT_OK with
  // the reference once it is recorded (a network killed before that has told
  // the sender nothing), and is routed; one with TP-RD (reject duplicates)
  // whose bytes this sender submitted before, and the network took within
  // kDuplicateWindowSeconds, gets the result the first one got and is not
  // taken again (a sender that did not hear the answer submits again); but
  // one to a number no member has, while
  // the network has a gateway, gets the gateway's answer as its kSendResult
  // (delay-results does not apply). Every send that decoded gets its record
  // in the outbox with what became of it (Outbox.h; one handed to the
  // gateway is recorded as taken when it is handed over).
  void Submit(HandleId id, const radio::SubmitFrame& frame) override OSTRID_EXCLUDES(m_mutex);

  // A handle's kDelivered: ends that handle's part of a waiting delivery.
  void Delivered(HandleId id, const radio::DeliveredFrame& frame) override OSTRID_EXCLUDES(m_mutex);

  // A handle's kMemoryAvailable: the device has room again, so the messages
  // that wait for it, also those in a back-off after a refusal for memory,
  // are tried at once (SimNetwork::MemoryAvailable). From a handle not
  // registered for messages it is ignored.
  void MemoryAvailable(HandleId id) override OSTRID_EXCLUDES(m_mutex);

  // `ostrid radio deliver`: hands each TPDU, in order, to every handle
  // registered for RIL_NCLASS_MESSAGE, each part under a delivery id of that
  // handle's own (an answer counts only from the handle it was given to),
  // and waits until one handle took every part, every handle answered, the
  // delivery timeout passed or the network stops; so a handle that never
  // answers, or refuses what another takes, delays and fails nobody. A
  // handle whose queue cannot hold the whole batch is left out of it. Status
  // 0 once a handle took every part; 1 with a line for an undecodable TPDU
  // (nothing is handed over then), no such handle, no handle with room for
  // the batch, a refusal (the first one's reason), a handle gone, or the
  // time-out.
  ControlReplyFrame Deliver(const ControlDeliverFrame& frame) override OSTRID_EXCLUDES(m_mutex);

  // `ostrid radio fault`: status 0 once the fault is in force; 1 with the
  // grammar's line for a bad one.
  ControlReplyFrame InjectFault(const ControlFaultFrame& frame) override OSTRID_EXCLUDES(m_mutex);

  // The kControlQuery: how many handles are registered, and how many of them
  // for messages.
  std::optional<ControlStateFrame> State() override OSTRID_EXCLUDES(m_mutex);

  // A member's fault (ParseMemberFault's grammar): status 0 once in force;
  // 1 with the grammar's line for a bad one.
  ControlReplyFrame InjectMemberFault(const ControlFaultFrame& frame) OSTRID_EXCLUDES(m_mutex);

  // What became of a message routed to the subscriber.
  enum class HandOutcome { kHanded, kNotRegistered, kDetached, kDropped };

  // Hands an SMS-DELIVER to every handle registered for RIL_NCLASS_MESSAGE,
  // waiting for no answer (what routing without a store does), unless a
  // delivery fault decides otherwise; kNotRegistered when no such handle is
  // there.
  HandOutcome Hand(const coding::Bytes& tpdu) OSTRID_EXCLUDES(m_mutex);

  // Hands the stored message `recordId` as Hand does, and follows the
  // handles' answers: once every handle answered or went, the network is
  // told (SimNetwork::Answered). kHanded also when it is already out.
  HandOutcome HandStored(std::int64_t recordId, const coding::Bytes& tpdu) OSTRID_EXCLUDES(m_mutex);

  // What the subscriber has, for `ostrid network status`.
  struct Summary {
    std::uint32_t handles = 0;         // registered RIL handles
    std::uint32_t messageHandles = 0;  // those registered for messages
    std::uint32_t outstanding = 0;     // stored messages handed and not yet answered
  };
  Summary Summarize() OSTRID_EXCLUDES(m_mutex);

  // Whether the stored message is handed and its outcome not yet in the
  // store.
  bool IsOutstanding(std::int64_t recordId) OSTRID_EXCLUDES(m_mutex);

  // How a handed stored message ended, once every handle it went to answered
  // or went.
  struct Outcome {
    enum class What {
      kTaken,    // a handle answered S_OK
      kFull,     // refused with RIL_E_MEMORYCAPACITYEXCEEDED: kept, tried again
      kRefused,  // refused for another reason: undeliverable
      kNoAnswer  // every handle went before it answered: tried again
    };
    std::int64_t recordId = 0;
    What what = What::kNoAnswer;
    HRESULT hr = S_OK;
    std::string reason;  // kRefused: the device's words
  };

  // Ends the outcomes' messages being outstanding, once the store has them:
  // until then a pump still sees them waiting and must not hand them again.
  void Settled(const std::vector<Outcome>& outcomes) OSTRID_EXCLUDES(m_mutex);

 private:
  friend class SimNetwork;

  struct Handle {
    std::shared_ptr<FrameSink> sink;
    std::uint32_t index = 0;
    std::uint32_t classes = 0;
  };
  // A control delivery's progress, owned by the Deliver call that waits.
  struct Batch {
    std::map<HandleId, std::size_t> partsLeft;  // per handle still counted: parts it has not taken
    bool bTaken = false;                        // one handle took every part
    std::string failure;                        // the first problem, or empty
  };
  // One TPDU handed to one handle for a waiting Batch.
  struct Pending {
    Batch* batch = nullptr;
    HandleId handle = 0;
  };
  // A stored message handed to handles, by delivery id.
  struct Routed {
    std::int64_t recordId = 0;
    std::vector<HandleId> handles;  // those that have not answered
    bool bTaken = false;
    bool bFull = false;
    std::optional<radio::DeliveredFrame> refusal;
  };

  Subscriber(SimNetwork* network, Number number, std::string outboxPath);

  // Appends the record of a received SMS-SUBMIT to the outbox (a failure to
  // write goes to standard error: the send's answer does not change).
  void Record(const tpdu::Submit& submit, coding::ByteView pdu, const SendResult& result) OSTRID_REQUIRES(m_mutex);
  // Ends a handle's part of a pending delivery, with `failure` when not
  // empty; ignored unless `id` is the handle it was given to.
  void Answer(const Pending& pending, HandleId id, const std::string& failure) OSTRID_REQUIRES(m_mutex);
  // Ends a handle's part of a routed delivery (`answer` null: the handle
  // went); adds the outcome to *pDone when the delivery is over.
  void AnswerRouted(std::map<std::uint32_t, Routed>::iterator routed, HandleId id, const radio::DeliveredFrame* answer,
                    std::vector<Outcome>* pDone) OSTRID_REQUIRES(m_mutex);
  std::vector<HandleId> MessageHandles() const OSTRID_REQUIRES(m_mutex);
  void Stop() OSTRID_EXCLUDES(m_mutex);

  SimNetwork* const m_network;
  const Number m_number;
  const std::string m_outboxPath;

  platform::Mutex m_mutex;
  platform::CondVar m_answered;  // a pending delivery changed, or the network stops
  std::map<HandleId, Handle> m_handles OSTRID_GUARDED_BY(m_mutex);
  std::map<std::uint32_t, Pending> m_pending OSTRID_GUARDED_BY(m_mutex);  // by delivery id
  std::map<std::uint32_t, Routed> m_routed OSTRID_GUARDED_BY(m_mutex);    // by delivery id
  // Record ids handed and not yet settled: in m_routed, or answered with the
  // outcome not yet stored.
  std::set<std::int64_t> m_outstanding OSTRID_GUARDED_BY(m_mutex);
  // Held by SimNetwork::Pump while it hands this subscriber's queue, so that
  // two threads never hand the same message. Taken before m_mutex.
  platform::Mutex m_pumpMutex;
  // When a pump is due for a message's back-off; 0: none is.
  std::int64_t m_wakeAt OSTRID_GUARDED_BY(m_pumpMutex) = 0;
  FaultTable m_faults OSTRID_GUARDED_BY(m_mutex);
  std::uint8_t m_nextReference OSTRID_GUARDED_BY(m_mutex) = 0;
  HandleId m_nextHandleId OSTRID_GUARDED_BY(m_mutex) = 1;
  std::uint32_t m_nextDeliveryId OSTRID_GUARDED_BY(m_mutex) = 1;
  bool m_bStopping OSTRID_GUARDED_BY(m_mutex) = false;
};

// What routing did with one accepted SMS-SUBMIT, for the network's records.
struct RouteReport {
  enum class What {
    kDelivered,      // handed to the member's handles
    kNoSuchNumber,   // no member has the number (the gateway's, were there one)
    kNotRegistered,  // the member has no handle for messages (its daemon is not running)
    kDetached,       // a detach fault
    kDropped,        // a drop fault: lost on purpose
    kNotRouted,      // to the sender itself without loopback, or an address that names nobody
    kGateway,        // no member has the number: handed to the gateway, whose answer is the result
    kWaiting,        // stored: it waits for the member (not registered, detached, or its turn)
    kRefused,        // not taken: the member's queue is full
    kNotRecorded,    // not taken: the network could not record it (the sender was refused)
  };
  What what = What::kNotRouted;
  std::string from;  // the sender's number
  std::string to;    // the destination as it was addressed
  std::uint8_t reference = 0;
  coding::Bytes tpdu;         // the SMS-SUBMIT as the network took it, its TP-MR set
  std::int64_t recordId = 0;  // its record in the store, 0 without one
  std::string why;            // kWaiting: why it was not handed at once
};

class SimNetwork {
 public:
  struct Options {
    // Route a message to its sender's own number back to it.
    bool loopback = true;
    // How long `deliver` waits for the handles' answers.
    std::chrono::milliseconds deliverTimeout{30000};
    // Seconds since 1970 (UTC) for records and loopback time stamps; empty:
    // the system clock.
    std::function<std::int64_t()> clock;
    // Told what became of each routed message (on the sender's connection
    // thread, with no lock held); empty: nobody is told.
    std::function<void(const RouteReport&)> onRouted;
    // Told what became of each SMS from outside (Inject), once its member's
    // device took it or it failed (on the caller's thread, with no lock
    // held); empty: nobody is told.
    std::function<void(const NetworkSendFrame&, const ControlReplyFrame&)> onInjected;
    // Where messages wait and are recorded (store and forward); null: a
    // message is handed at once or lost, as a network of one device does.
    // Must outlive the network.
    MessageStore* store = nullptr;
    // With a store: the most messages that may wait for one member; a
    // submit past it is answered RIL_RESULT_ERROR with
    // RIL_E_NETWKTEMPFAILURE, as a congested network answers.
    std::size_t queueLimit = 1000;
    // A message's validity when its SMS-SUBMIT gives none.
    std::int64_t defaultValiditySeconds = kDefaultValiditySeconds;
    // The first wait before a message a device refused for memory is tried
    // again; it doubles with each refusal, up to 16 times this. A new
    // registration of the member tries it at once.
    std::chrono::milliseconds retryDelay{30000};
  };

  explicit SimNetwork(Options options);
  // Stops, then waits for the timer thread; delayed results not yet sent are
  // dropped.
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // Adds a subscriber with its number and outbox file and returns it (owned
  // by the network). REQUIRES: no other subscriber has the number's digits.
  Subscriber* AddSubscriber(Number number, std::string outboxPath) OSTRID_EXCLUDES(m_mutex);

  // Takes a subscriber off the network: no message is routed to it any more
  // and its waiting deliveries end. Its memory stays until the network is
  // destroyed, so connections still ending may call it.
  void RemoveSubscriber(Subscriber* subscriber) OSTRID_EXCLUDES(m_mutex);

  // Hands the subscriber's waiting messages, oldest first, while it has a
  // handle for them (at most kMaxOutstanding out at once). `bNow` also
  // hands those whose back-off has not ended (a new registration). Expired
  // messages are made undeliverable first. Nothing without a store.
  void Pump(Subscriber* subscriber, bool bNow = false) OSTRID_EXCLUDES(m_mutex);

  // The subscriber's device has room again: ends the back-off of every
  // message that waits for it (they wait because its device refused them
  // for memory) and hands its queue at once.
  void MemoryAvailable(Subscriber* subscriber) OSTRID_EXCLUDES(m_mutex);

  // The store's, or null.
  MessageStore* Store() const { return m_options.store; }

  // Stored messages one member may have handed and not yet answered.
  static constexpr std::size_t kMaxOutstanding = 64;

  // Ends every waiting delivery (with an error) and drops the delayed results
  // not yet sent. Later calls still work, but a delayed result is dropped.
  void Stop() OSTRID_EXCLUDES(m_mutex);

  // Makes `gateway` the network's gateway (null: none). Messages for numbers
  // no member has go to it from then on; without one they are undeliverable
  // at once (the sender's result is still RIL_RESULT_OK, as a network that
  // took the message gives).
  void SetGateway(std::shared_ptr<GatewayPort> gateway) OSTRID_EXCLUDES(m_mutex);

  // SMS from outside (`ostrid network send`, a gateway): hands the TPDUs to
  // the member whose number `to` names and waits as Subscriber::Deliver
  // does. Status 0 once the member's device took every part; 1 with a line
  // for a bad number, no such member, or what Deliver says.
  ControlReplyFrame Inject(const NetworkSendFrame& frame) OSTRID_EXCLUDES(m_mutex);

 private:
  friend class Subscriber;

  // Routes a message `from` sent: to the subscriber whose number the
  // destination names (NumberMatches; the sender itself only with
  // loopback), as an SMS-DELIVER from the sender's number stamped now, with
  // TP-PID, TP-DCS and the user data as sent, and TP-MMS while later parts
  // of a concatenated message are to come. Other numbers belong to the
  // gateway, a real modem, which there is none of yet: those stay in the
  // outbox only. A member not registered is where a waiting queue goes.
  // `answer` (the sender's result) is called once the message is recorded
  // (with a store), with S_OK, and before it is handed on; with
  // RIL_E_NETWKTEMPFAILURE when the store could not record it (nothing is
  // handed on then, the sender is refused); `submitDigest` is kept with
  // the record (TP-RD).
  void Route(const Subscriber& from, const tpdu::Submit& submit, std::optional<std::int64_t> submitDigest,
             const std::function<void(HRESULT)>& answer) OSTRID_EXCLUDES(m_mutex);

  // The gateway, when one is registered and no subscriber has the number
  // `destination` names; else null.
  std::shared_ptr<GatewayPort> GatewayFor(const tpdu::Address& destination) const OSTRID_EXCLUDES(m_mutex);

  // Inject, without telling onInjected.
  ControlReplyFrame InjectNow(const NetworkSendFrame& frame) OSTRID_EXCLUDES(m_mutex);

  // Records that `from`'s message went to the gateway and tells onRouted;
  // the record's id (0 without a store).
  std::int64_t ReportGateway(const Subscriber& from, const tpdu::Submit& submit) const;

  // Whether a submit may be taken: S_OK, or RIL_E_NETWKTEMPFAILURE when
  // the member it is for has a full queue.
  HRESULT Admit(const Subscriber& from, const tpdu::Submit& submit) OSTRID_EXCLUDES(m_mutex);

  // The subscriber the destination names (see Route); null when none.
  std::shared_ptr<Subscriber> Find(const Subscriber& from, const tpdu::Address& to) OSTRID_EXCLUDES(m_mutex);

  // The SMS-DELIVER of a submit from `from`, stamped now; std::nullopt when
  // it cannot be encoded (a clock outside 1990..2089).
  std::optional<coding::Bytes> DeliverOf(const Subscriber& from, const tpdu::Submit& submit) const;

  // Route with a store: records the message and, for a member, queues it and
  // pumps that member's queue.
  void RouteStored(const Subscriber& from, const tpdu::Submit& submit, const std::shared_ptr<Subscriber>& target,
                   std::optional<std::int64_t> submitDigest, const std::function<void(HRESULT)>& answer,
                   RouteReport* pReport) OSTRID_EXCLUDES(m_mutex);

  // The outcomes of handed stored messages: recorded, retried or given up,
  // then the subscriber's queue is pumped again.
  void Answered(Subscriber* subscriber, const std::vector<Subscriber::Outcome>& outcomes) OSTRID_EXCLUDES(m_mutex);

  // Pump for the subscriber with these digits, if it is still there.
  void PumpNumber(const std::string& digits) OSTRID_EXCLUDES(m_mutex);

  // Expires waiting messages now and then, also for members nobody pumps.
  void Sweep() OSTRID_EXCLUDES(m_mutex);

  // Runs `task` on the timer thread after `delay`.
  void After(std::chrono::milliseconds delay, std::function<void()> task) OSTRID_EXCLUDES(m_mutex);

  std::int64_t Now() const;
  // The time stamp for a message from `from` to `to` with this user data: now,
  // or the first second after it that no message with the same sender,
  // destination and user data was given, so that a device telling a
  // delivery made again from a new message by sender, time stamp and
  // content never takes two equal messages sent within a second for one.
  std::int64_t StampFor(const std::string& from, const std::string& to, const tpdu::UserData& userData) const
      OSTRID_EXCLUDES(m_stampMutex);
  std::chrono::milliseconds DeliverTimeout() const { return m_options.deliverTimeout; }
  void TimerLoop() OSTRID_EXCLUDES(m_mutex);

  const Options m_options;
  mutable platform::Mutex m_mutex;
  platform::CondVar m_timerWake;
  std::vector<std::shared_ptr<Subscriber>> m_subscribers OSTRID_GUARDED_BY(m_mutex);
  std::shared_ptr<GatewayPort> m_gateway OSTRID_GUARDED_BY(m_mutex);
  std::vector<std::shared_ptr<Subscriber>> m_retired OSTRID_GUARDED_BY(m_mutex);  // removed, kept until the end
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_timers OSTRID_GUARDED_BY(m_mutex);
  bool m_bStopping OSTRID_GUARDED_BY(m_mutex) = false;
  bool m_bEnding OSTRID_GUARDED_BY(m_mutex) = false;
  std::thread m_timerThread;
  // The stamps given lately, per sender and destination digits: the second
  // and a hash of the user data. Entries older than a few seconds are
  // dropped; the whole table is bounded.
  struct GivenStamp {
    std::int64_t second = 0;
    std::size_t content = 0;
  };
  mutable platform::Mutex m_stampMutex;
  mutable std::map<std::pair<std::string, std::string>, std::vector<GivenStamp>> m_givenStamps
      OSTRID_GUARDED_BY(m_stampMutex);
};

}  // namespace simnet
