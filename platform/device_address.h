// The device's own IPv4 address: the one place of the platform that says on
// which loopback address the device's programs meet. Several devices share
// one host side by side, each on a loopback address of its own, so that
// their daemons all listen on the same port; Linux routes all of
// 127.0.0.0/8 to the loopback interface, so nothing needs configuring.
//
// The address is kept in the device root, in the file radio/address: one
// line, the address in dotted decimal and a line feed ("127.0.0.2\n"). The
// address is a loopback one, 127.0.0.1 to 127.255.255.254; each number is
// written in plain decimal (no leading zeros, which some readers take as
// octal). Without the file the device has the address 127.0.0.1, so a lone
// device behaves as it always did.
//
// The file follows the rules of every device file (platform/device.h): it
// is opened beneath the root without following a symbolic link and without
// blocking, and only a regular file is read. A file that is a link, a FIFO or
// anything else but a regular file, that cannot be read or that does not
// hold one such line is a failure, never a silent 127.0.0.1: a device that
// fell back to another device's address would reach that device's daemon.
//
// Contract: ReadDeviceAddress, SetDeviceAddress and ClearDeviceAddress write
// nothing to standard error (apart from the root's own refusal, which
// platform/device.h reports once); their problems come back as one line of
// text that says what to do next. DeviceAddress reports its problem on
// standard error itself. Any thread may call them.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "platform/device_paths.h"

namespace platform {

// The address of a device without an address file.
inline constexpr const char* kDefaultDeviceAddress = "127.0.0.1";

// The address file below the device root.
inline constexpr const char* kDeviceAddressFile = paths::kDeviceAddress;

// True when `text` is a loopback address as the file holds it (without its
// line feed): four decimal numbers 0..255 without leading zeros, the first
// 127, neither 127.0.0.0 nor 127.255.255.255. *pAddress, when given, gets it
// in network byte order.
bool ParseDeviceAddress(std::string_view text, in_addr* pAddress = nullptr);

// The device's address into *pAddress: the file's, or kDefaultDeviceAddress
// when there is no file (nor a radio/ folder, nor a device root yet). False
// with the reason in *pProblem when the file cannot be used (see above) or
// the device root is refused. Creates nothing.
bool ReadDeviceAddress(std::string* pAddress, std::string* pProblem);

// ReadDeviceAddress's address; empty after its problem went to standard
// error as one line ("ERROR ..."), once per process and problem.
std::string DeviceAddress();

// Makes `dotted` the device's address: checks it as ParseDeviceAddress does
// and replaces radio/address whole (a file created exclusively under a name
// nobody can predict, written, flushed and renamed into place; radio/ made
// when missing, the root too unless the process turned creation off). A
// reader sees the old address or the new, never a part. Whatever is at
// radio/address is replaced (a link itself, never what it points to), but a
// directory there is a failure. False with the reason in *pProblem.
bool SetDeviceAddress(std::string_view dotted, std::string* pProblem);

// Removes radio/address (a link there itself), so that the device has the
// address 127.0.0.1 again. True also when there was none. False with the
// reason in *pProblem (a directory in its place, a link on the way, the root
// refused).
bool ClearDeviceAddress(std::string* pProblem);

}  // namespace platform
