// The machine's network addresses, as the system lists them.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "orvel/plugins.h"

#ifdef _WIN32
// The engine frees answers with free, so they are copied with strdup, which pairs with it.
#define strdup _strdup  // the same function under the name the strict headers declare
#endif

namespace {

#ifdef _WIN32
// Converts a wide Windows text to UTF-8 with a sizing call first. With length -1 the count
// includes the terminator, so for L"eth0" n is 5 and the string gets 4 characters. Null, empty or
// unconvertible input gives an empty string.
std::string utf8(const wchar_t* text) {
    if (!text || !*text) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Lists the unicast IPv4 and IPv6 addresses of adapters that are up. Anycast, multicast and
// DNS-server entries are skipped by the flags.
nlohmann::ordered_json addresses() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // A first guess. On ERROR_BUFFER_OVERFLOW the call overwrites size with the size it needs,
    // which the next attempt uses.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the sizing call and the real one: retry a few times.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Any other failure, or overflow on all four attempts, answers an empty array rather than an
    // error.
    if (rc != NO_ERROR) return list;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        // FriendlyName is wide and is converted. AdapterName is already narrow and is the fallback
        // when there is no friendly name.
        const std::string name = a->FriendlyName && *a->FriendlyName ? utf8(a->FriendlyName)
                                                                     : std::string(a->AdapterName);
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* address = u->Address.lpSockaddr;
            if (!address) continue;
            // INET6_ADDRSTRLEN fits either form. The zeroed buffer leaves an empty text if
            // inet_ntop fails.
            char text[INET6_ADDRSTRLEN] = {};
            const char* family = nullptr;
            if (address->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                          sizeof text);
                family = "ipv4";
            } else if (address->sa_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                          text, sizeof text);
                family = "ipv6";
            } else {
                continue;
            }
            // ordered_json keeps the keys in the order interface, family, address in the dumped
            // text.
            list.push_back({{"interface", name}, {"family", family}, {"address", text}});
        }
    }
    return list;
}
#else
// getifaddrs yields one entry per address, so an interface appears once for each of its addresses.
// Entries with another family, such as link-layer ones, are skipped. A failing getifaddrs answers
// an empty array.
nlohmann::ordered_json addresses() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const char* family = nullptr;
        if (a->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
            family = "ipv4";
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                      sizeof text);
            family = "ipv6";
        } else {
            continue;
        }
        list.push_back({{"interface", a->ifa_name}, {"family", family}, {"address", text}});
    }
    // The names were copied into the JSON, so the list can be freed before returning.
    freeifaddrs(all);
    return list;
}
#endif

// The argument and user data are not used. Only "addresses" is known; any other method answers
// nullptr. The compact JSON dump is copied into malloc'ed memory for the engine to free.
char* answer(const char* method, const char*, void*) {
    if (std::strcmp(method, "addresses") == 0) return strdup(addresses().dump().c_str());
    return nullptr;
}

}  // namespace

extern "C" ORVEL_PLUGIN_EXPORT void OrvelNetworkInfoPluginRegisterWithRegistrar(
    OrvelPluginRegistrarRef registrar) {
    OrvelPluginRegistrarSetMethodHandler(registrar, answer, nullptr);
}
