// The messaging address of the test kit, "scheme://host:port;name=value;...",
// parsed into its parts. The test-kit commands use the host (the phone
// number to send to) and the port number; the scheme ("sms" is expected) and
// the parameters are parsed and checked, not used.
//
// The text comes from the network: a malformed one throws
// IllegalArgumentException (E_INVALIDARG) with one of the messages
//   "no '://' exist"           no "://" in the text
//   "':' exists but no port"   a ":" after the host with nothing after it
//   "bad parameter list"       a parameter without "=", name or value
// and nothing else is refused: any text of the scheme, host and port is
// kept as it is. GetSmsPort is the stricter reading of the test kit's
// commands, which must never reach a port the text does not name.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/win_types.h"

class WmaUrl {
 public:
  using Parameter = std::pair<std::u16string, std::u16string>;  // name, value

  // Parses `strUrl`:
  // - scheme: the text before the first "://";
  // - host: the text after it up to the first ":" or ";", or to the end;
  // - port: after that ":" up to the ";" that follows it, or to the end
  //   (empty when there is no ":");
  // - parameters: the text after the first ";" cut at every ";", empty pieces
  //   dropped, each "name=value" with both non-empty (the value is the rest
  //   of the piece, further "=" included).
  // Throws IllegalArgumentException as listed above.
  explicit WmaUrl(const std::u16string& strUrl);

  const std::u16string& GetWhole() const { return m_strWhole; }
  const std::u16string& GetScheme() const { return m_strScheme; }
  const std::u16string& GetHost() const { return m_strHost; }
  const std::u16string& GetPort() const { return m_strPort; }
  const std::vector<Parameter>& GetParameters() const { return m_parameters; }

  // The decimal digits at the start of the port text, read up to the first
  // other character and accumulated modulo 2^32 as a signed 32-bit number:
  // "" gives 0, "5000" 5000, "50x1" 50, "4294967295" -1.
  INT GetPortNumber() const;

  // The port of an address the test kit sends to or waits on, checked: the
  // scheme must be "sms" (in any case) and the port text empty (0: no port
  // given), decimal digits of a value up to 65535 (that port), or of the
  // value 4294967295 (-1: no application port). Otherwise throws
  // IllegalArgumentException (E_INVALIDARG) "scheme is not 'sms'" or "port is
  // not a number from 0 to 65535". Every address it accepts gives
  // GetPortNumber's value.
  INT GetSmsPort() const;

 private:
  std::u16string m_strWhole;
  std::u16string m_strScheme;
  std::u16string m_strHost;
  std::u16string m_strPort;
  std::vector<Parameter> m_parameters;
};
