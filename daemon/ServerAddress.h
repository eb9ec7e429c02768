// The choice of the IPv4 address the IPC server binds to. Normally the
// loopback address, so that only programs of the device reach the daemon; in
// test-kit mode (setting RunWmaTck non-zero) while a desktop connection is up
// (a window of class "ActiveSync" exists), the device's first private
// address, so that a test harness on the desktop can connect.
//
// Addresses are 8-bit dotted-quad texts. Neither function throws for network
// reasons; only running out of memory can raise an exception.
#pragma once

#include <string>
#include <vector>

// The loopback address the server binds to unless test-kit mode picks another.
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

// Replaces the list with the IPv4 addresses of the device's host name, in the
// resolver's order. A failed host-name query logs "gethostname error %ld", a
// failed resolution "gethostbyname returns NULL"; the list is then empty.
void GetHostIpList(std::vector<std::string>& list);

// True for an address text that begins with "169.254." or "192.168.".
bool IsPrivateNetworkAddress(const std::string& strAddress);

// The address to bind to: "127.0.0.1" unless RunWmaTck is non-zero and an
// "ActiveSync" window exists; then the first private host address, or
// "127.0.0.1" with the ERROR line "ActiveSync is running but none of private
// network IP found" when there is none.
std::string GetDeviceServerIP();
