// Speed of reading IPC requests off a connection: one SMS command request
// (type byte, command byte, 8-byte time stamp) read field by field through a
// DataInputStream over a SocketInputStream, as the connection threads read
// it, over a loopback TCP connection; and a burst of connections to a
// listening socket that accepts them as fast as it can.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonIpcThread.h"
#include "daemon/SocketConn.h"
#include "utils/DataInputStream.h"
#include "utils/SocketInputStream.h"

namespace {

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return ntohs(address.sin_port);
}

int ConnectTo(int nPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(nPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void BM_ReadRequestFieldByField(benchmark::State& state) {
  SocketConn listener;
  listener.Create();
  listener.Bind("127.0.0.1", 0);
  listener.Listen(kDaemonIpcBacklog);
  int client = ConnectTo(PortOf(listener.GetSocket()));
  std::string strClient;
  SOCKET server = listener.Accept(strClient);
  const std::uint8_t request[] = {0x02, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
  SocketInputStream in(server);
  DataInputStream data(in);
  for (auto _ : state) {
    send(client, request, sizeof request, 0);
    std::uint8_t nType = 0;
    std::uint8_t nCommand = 0;
    std::int64_t nTimestamp = 0;
    data.Read(nType);
    data.Read(nCommand);
    data.Read(nTimestamp);
    benchmark::DoNotOptimize(nTimestamp);
  }
  close(client);
  closesocket(server);
}
BENCHMARK(BM_ReadRequestFieldByField);

// A burst of 200 connects started at once (non-blocking) while one thread
// accepts; with a small backlog the connects that find it full wait for the
// kernel's SYN retry.
void BM_ConnectBurst(benchmark::State& state) {
  constexpr int kBurst = 200;
  SocketConn listener;
  listener.Create();
  listener.Bind("127.0.0.1", 0);
  listener.Listen(static_cast<int>(state.range(0)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(PortOf(listener.GetSocket())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::thread acceptor([&] {
    for (;;) {
      SOCKET accepted = accept(listener.GetSocket(), nullptr, nullptr);
      if (accepted == INVALID_SOCKET) return;
      closesocket(accepted);
    }
  });
  for (auto _ : state) {
    std::vector<pollfd> clients;
    for (int i = 0; i < kBurst; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      clients.push_back({fd, POLLOUT, 0});
    }
    for (std::size_t nDone = 0; nDone < clients.size();) {
      poll(clients.data(), clients.size(), -1);
      for (pollfd& p : clients) {
        if (p.fd >= 0 && p.revents != 0) {
          close(p.fd);
          p.fd = -1;  // poll passes over it from now on
          ++nDone;
        }
      }
    }
  }
  listener.StopAccepting();
  acceptor.join();
}
BENCHMARK(BM_ConnectBurst)->Arg(4)->Arg(kDaemonIpcBacklog)->Unit(benchmark::kMillisecond);

}  // namespace
