/*
 * Lists the network interfaces on Linux through getifaddrs, keeping only the packet-level entries,
 * which hold the hardware address.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "agent/machine/sysinfo.hpp"

namespace stv {

std::optional<std::vector<netInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<netInterface> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The Linux loopback has a six-byte address of zeros, so pickMacs needs the flag to leave it
    // out.
    out.push_back(netInterface{.name = a->ifa_name,
                               .hw = {ll->sll_addr, ll->sll_addr + ll->sll_halen},
                               .loopback = (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace stv
