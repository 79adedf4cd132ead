// The sockets that processes hold, from the kernel's own tables: the
// socket-diagnostics netlink interface, one dump a family and protocol in
// each network namespace that a process is in (entered by a thread of its
// own), or, where that namespace may not be entered, its /proc/PID/net
// tables. A socket is kept only when a process holds it (its inode among
// the descriptors read), so what one user opens costs that user's share of
// the reading and nothing more.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/netlink_diag.h>
#include <linux/packet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/procfs.h"
#include "platform/readings/gather.h"

namespace {
using Found = std::unordered_map<std::uint64_t, SocketFacts>;  // by inode

// One dump of a socket-diagnostics table: each answer to `take`. False when
// the table cannot be read (its module not loaded, say).
template <class Take>
bool dump(int nl, const void* request, std::size_t size, Take take) {
    struct {
        nlmsghdr header;
        unsigned char body[64];
    } message{};
    message.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    std::memcpy(message.body, request, size);
    if (send(nl, &message, message.header.nlmsg_len, 0) < 0) return false;
    alignas(nlmsghdr) static thread_local unsigned char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = recv(nl, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            take(h);
        }
    }
}

// The attributes after a diagnostics message of `size` bytes.
template <class Take>
void attributes(const nlmsghdr* h, std::size_t size, Take take) {
    int left = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(size));
    for (auto* a = reinterpret_cast<const rtattr*>(static_cast<const unsigned char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(size));
         left > 0 && RTA_OK(a, left); a = RTA_NEXT(a, left))
        take(a);
}

// Every table of one namespace, through a netlink socket made in it.
void readTables(std::uint64_t netns, const WantedSockets& wanted, Found* found) {
    UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.fd < 0) {
        noteFailure(errno);  // no descriptor left is a failure, not a machine without sockets
        return;
    }
    auto keep = [&](std::uint64_t inode) -> SocketFacts* {
        if (inode == 0 || !wanted.count(inode)) return nullptr;
        SocketFacts& k = (*found)[inode];
        k.inode = inode;
        k.netns = netns;
        return &k;
    };
    const struct {
        std::uint8_t family, protocol, kind;
    } inet[] = {{AF_INET, IPPROTO_TCP, kKindTcp},   {AF_INET6, IPPROTO_TCP, kKindTcp}, {AF_INET, IPPROTO_UDP, kKindUdp},
                {AF_INET6, IPPROTO_UDP, kKindUdp}, {AF_INET, IPPROTO_RAW, kKindRaw},  {AF_INET6, IPPROTO_RAW, kKindRaw}};
    for (const auto& t : inet) {
        inet_diag_req_v2 req{};
        req.sdiag_family = t.family;
        req.sdiag_protocol = t.protocol;
        req.idiag_states = ~0u;
        if (t.protocol == IPPROTO_RAW) req.pad = IPPROTO_RAW;  // every raw socket, whatever its protocol
        dump(nl.fd, &req, sizeof req, [&](const nlmsghdr* h) {
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            SocketFacts* k = keep(m->idiag_inode);
            if (k == nullptr) return;
            k->family = m->idiag_family == AF_INET ? kFamilyInet : kFamilyInet6;
            k->kind = t.kind;
            k->state = m->idiag_state <= 12 ? m->idiag_state : 0;
            const std::size_t bytes = k->family == kFamilyInet ? 4 : 16;
            std::memcpy(k->local, m->id.idiag_src, bytes);
            std::memcpy(k->remote, m->id.idiag_dst, bytes);
            k->localPort = ntohs(m->id.idiag_sport);
            k->remotePort = ntohs(m->id.idiag_dport);
        });
    }
    unix_diag_req unixReq{};
    unixReq.sdiag_family = AF_UNIX;
    unixReq.udiag_states = ~0u;
    unixReq.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    dump(nl.fd, &unixReq, sizeof unixReq, [&](const nlmsghdr* h) {
        const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
        SocketFacts* k = keep(m->udiag_ino);
        if (k == nullptr) return;
        k->family = kFamilyUnix;
        k->kind = m->udiag_type;
        k->state = m->udiag_state <= 12 ? m->udiag_state : 0;
        attributes(h, sizeof *m, [&](const rtattr* a) {
            const auto* data = static_cast<const char*>(RTA_DATA(a));
            const std::size_t len = RTA_PAYLOAD(a);
            if (a->rta_type == UNIX_DIAG_PEER && len >= 4) {
                std::uint32_t peer;
                std::memcpy(&peer, data, 4);
                k->peer = peer;
            } else if (a->rta_type == UNIX_DIAG_NAME && len > 0 && len <= kMaxUnixName + 1) {
                // An abstract name begins with a NUL; a path may be given
                // with the NUL that ends it (109 bytes for a path that fills
                // all 108 of sun_path: the kernel adds its NUL).
                const bool abstract = data[0] == '\0';
                std::string_view name(data + (abstract ? 1 : 0), len - (abstract ? 1 : 0));
                if (!abstract) name = name.substr(0, std::min(name.find('\0'), name.size()));
                if (name.empty() || name.size() > kMaxUnixName) return;
                k->nameKind = abstract ? kUnixAbstract : kUnixPath;
                k->name.assign(name);
            }
        });
        if (k->kind != kKindStream && k->kind != kKindDgram && k->kind != kKindSeqpacket) {
            const std::uint64_t inode = k->inode;
            *k = SocketFacts{};  // a kind no table of ours names: unknown
            k->inode = inode;
        }
    });
    netlink_diag_req netlinkReq{};
    netlinkReq.sdiag_family = AF_NETLINK;
    netlinkReq.sdiag_protocol = NDIAG_PROTO_ALL;
    dump(nl.fd, &netlinkReq, sizeof netlinkReq, [&](const nlmsghdr* h) {
        const auto* m = static_cast<const netlink_diag_msg*>(NLMSG_DATA(h));
        if (SocketFacts* k = keep(m->ndiag_ino)) {
            k->family = kFamilyNetlink;
            k->kind = m->ndiag_protocol;
            k->state = m->ndiag_state <= 12 ? m->ndiag_state : 0;
        }
    });
    packet_diag_req packetReq{};
    packetReq.sdiag_family = AF_PACKET;
    dump(nl.fd, &packetReq, sizeof packetReq, [&](const nlmsghdr* h) {
        const auto* m = static_cast<const packet_diag_msg*>(NLMSG_DATA(h));
        if (SocketFacts* k = keep(m->pdiag_ino)) {
            k->family = kFamilyPacket;
            k->kind = static_cast<std::uint8_t>(m->pdiag_type);
        }
    });
}

// The tables of a namespace that may not be entered, as /proc/PID/net shows
// them to anyone: the inet tables and the unix one (which names no peer,
// and shows an abstract name's NULs as '@').
void readProcTables(int procFd, long long pid, std::uint64_t netns, const WantedSockets& wanted, Found* found) {
    std::vector<char> io(64 * 1024);
    std::string text;
    char name[64];
    const struct {
        const char* table;
        std::uint8_t family, kind;
    } inet[] = {{"tcp", kFamilyInet, kKindTcp}, {"tcp6", kFamilyInet6, kKindTcp}, {"udp", kFamilyInet, kKindUdp},
                {"udp6", kFamilyInet6, kKindUdp}, {"raw", kFamilyInet, kKindRaw}, {"raw6", kFamilyInet6, kKindRaw}};
    // An address as the table writes it: 32-bit words in hex, each in the
    // machine's order.
    auto address = [](const char* hex, std::size_t words, unsigned char* out) {
        for (std::size_t w = 0; w < words; ++w) {
            char word[9] = {};
            std::memcpy(word, hex + 8 * w, 8);
            const std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(word, nullptr, 16));
            std::memcpy(out + 4 * w, &v, 4);
        }
    };
    for (const auto& t : inet) {
        std::snprintf(name, sizeof name, "%lld/net/%s", pid, t.table);
        if (!readWholeAt(procFd, name, &io, &text)) continue;
        for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
            const std::size_t end = std::min(text.find('\n', at + 1), text.size());
            const std::string line = text.substr(at + 1, end - at - 1);
            at = end < text.size() ? end : std::string::npos;
            char local[40] = {}, remote[40] = {};
            unsigned lport = 0, rport = 0, state = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line.c_str(), " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*s %*s %*s %*u %*u %llu", local,
                            &lport, remote, &rport, &state, &inode) != 6 ||
                !wanted.count(inode) || found->count(inode))
                continue;
            const std::size_t words = t.family == kFamilyInet ? 1 : 4;
            if (std::strlen(local) != 8 * words || std::strlen(remote) != 8 * words) continue;
            SocketFacts& k = (*found)[inode];
            k.inode = inode;
            k.netns = netns;
            k.family = t.family;
            k.kind = t.kind;
            k.state = state <= 12 ? static_cast<std::uint8_t>(state) : 0;
            address(local, words, k.local);
            address(remote, words, k.remote);
            k.localPort = static_cast<std::uint16_t>(lport);
            k.remotePort = static_cast<std::uint16_t>(rport);
        }
    }
    std::snprintf(name, sizeof name, "%lld/net/unix", pid);
    if (!readWholeAt(procFd, name, &io, &text)) return;
    for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
        const std::size_t end = std::min(text.find('\n', at + 1), text.size());
        const std::string line = text.substr(at + 1, end - at - 1);
        at = end < text.size() ? end : std::string::npos;
        unsigned flags = 0, type = 0, st = 0;
        unsigned long long inode = 0;
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%*s %*x %*x %x %x %x %llu%n", &flags, &type, &st, &inode, &consumed) != 4 ||
            !wanted.count(inode) || found->count(inode) || (type != 1 && type != 2 && type != 5))
            continue;
        SocketFacts& k = (*found)[inode];
        k.inode = inode;
        k.netns = netns;
        k.family = kFamilyUnix;
        k.kind = static_cast<std::uint8_t>(type);
        k.state = (flags & 0x10000) != 0 ? 10 : st == 3 ? 1 : 7;  // listening, connected, or neither
        std::string_view path(line.c_str() + consumed);
        while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
        if (!path.empty()) {
            const bool abstract = path.front() == '@';
            if (abstract) path.remove_prefix(1);
            if (!path.empty() && path.size() <= kMaxUnixName) {
                k.nameKind = abstract ? kUnixAbstract : kUnixPath;
                k.name.assign(path);
            }
        }
    }
}
}  // namespace

std::vector<SocketFacts> readProcSockets(int procFd, const NetSpace& space, const WantedSockets& wanted) {
    Found found;
    readProcTables(procFd, space.pid, space.netns, wanted, &found);
    std::vector<SocketFacts> out;
    for (auto& [inode, k] : found) out.push_back(std::move(k));
    std::sort(out.begin(), out.end(), [](const SocketFacts& a, const SocketFacts& b) { return a.inode < b.inode; });
    return out;
}

std::vector<SocketFacts> readSockets(int procFd, const std::vector<NetSpace>& spaces, const WantedSockets& wanted) {
    Found found;
    if (wanted.empty()) return {};
    struct stat ours{};
    const bool known = stat("/proc/self/ns/net", &ours) == 0;
    std::vector<const NetSpace*> others;
    for (const NetSpace& s : spaces) {
        if (known && s.netns == static_cast<std::uint64_t>(ours.st_ino)) readTables(s.netns, wanted, &found);
        else others.push_back(&s);
    }
    // The other namespaces, each entered in turn by a thread of its own
    // (entering changes only that thread's namespace); where one may not be
    // entered, its /proc tables.
    if (!others.empty()) {
        // What the thread runs out of is this reading's failure too.
        std::uint32_t exhausted = 0;
        auto visit = [&] {
            try {
                for (const NetSpace* s : others) {
                    char name[48];
                    std::snprintf(name, sizeof name, "%lld/ns/net", s->pid);
                    UniqueFd ns(openat(procFd, name, O_RDONLY | O_CLOEXEC));
                    if (ns.fd < 0) noteFailure(errno);
                    if (ns.fd >= 0 && setns(ns.fd, CLONE_NEWNET) == 0) readTables(s->netns, wanted, &found);
                    else readProcTables(procFd, s->pid, s->netns, wanted, &found);
                }
                exhausted = takeExhaustion();
            } catch (const std::bad_alloc&) {
                takeExhaustion();
                exhausted = ERROR_NOT_ENOUGH_MEMORY;
            }
        };
        try {
            std::thread(visit).join();
        } catch (const std::system_error&) {
            for (const NetSpace* s : others) readProcTables(procFd, s->pid, s->netns, wanted, &found);
        }
        if (exhausted == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
        if (exhausted != 0) noteFailure(EMFILE);
    }
    std::vector<SocketFacts> out;
    out.reserve(wanted.size());
    for (const std::uint64_t inode : wanted) {
        const auto f = found.find(inode);
        if (f != found.end()) {
            out.push_back(std::move(f->second));
        } else {
            out.emplace_back().inode = inode;  // in no table that could be read
        }
    }
    std::sort(out.begin(), out.end(), [](const SocketFacts& a, const SocketFacts& b) { return a.inode < b.inode; });
    return out;
}
