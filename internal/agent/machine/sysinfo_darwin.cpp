/*
 * Lists the network interfaces on macOS through getifaddrs, which returns one entry per address;
 * only the link-level entries carry a hardware address.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <sys/socket.h>

#include "agent/machine/sysinfo.hpp"

namespace stv {

std::optional<std::vector<netInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<netInterface> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_LINK) continue;
    const auto* dl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
    // The address bytes follow the interface name inside the structure, and LLADDR skips that
    // name.
    const auto* hw = reinterpret_cast<const unsigned char*>(LLADDR(dl));
    out.push_back(netInterface{
        .name = a->ifa_name, .hw = {hw, hw + dl->sdl_alen}, .loopback = (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace stv
