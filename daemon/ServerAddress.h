// The choice of the IPv4 address the IPC server binds to. Normally the
// device's own loopback address (platform/device_address.h: 127.0.0.1 unless
// the device was given another, so that several devices' daemons listen side
// by side on one host), so that only programs of the device reach the
// daemon; in
// test-kit mode (setting RunWmaTck non-zero) while a desktop connection is up
// (a window of class "ActiveSync" exists), the device's first private
// address, so that a test harness on the desktop can connect.
//
// Addresses are 8-bit dotted-quad texts. Neither function throws for network
// reasons; GetDeviceServerIP throws when the device's own address cannot be
// known (its address file is unusable), so that the daemon never listens on
// another device's address.
#pragma once

#include <string>
#include <vector>

// Replaces the list with the IPv4 addresses of the device's host name, in the
// resolver's order. A failed host-name query logs "gethostname error %ld", a
// failed resolution "gethostbyname returns NULL"; the list is then empty.
void GetHostIpList(std::vector<std::string>& list);

// True for an address text that begins with "169.254." or "192.168.".
bool IsPrivateNetworkAddress(const std::string& strAddress);

// The address to bind to: the device's own address (127.0.0.1 for a device
// without one) unless RunWmaTck is non-zero and an "ActiveSync" window
// exists; then the first private host address, or the device's own address
// with the ERROR line "ActiveSync is running but none of private network IP
// found" when there is none. When the device's address file is unusable: the
// ERROR line "[GetDeviceServerIP]the device's own address is unknown:
// <why>", and an IOException with that text and WSAEADDRNOTAVAIL.
std::string GetDeviceServerIP();
