#include "peer_user.hpp"

#include "event_hub.hpp"
#include "http_handling.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

namespace navo {
namespace in_vornak {

using tcp = boost::asio::ip::tcp;

namespace {

std::string errno_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The four address words of a diag socket id as the kernel fills them for
// this endpoint: the IPv4 address in the first, or, for an IPv6 socket
// connected to an IPv4 address, the mapped form.
bool same_address(const std::uint32_t (&words)[4], std::uint8_t family, const boost::asio::ip::address_v4& v4) {
    const std::uint32_t address = htonl(v4.to_uint());
    if (family == AF_INET) return words[0] == address;
    if (family == AF_INET6) return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == address;
    return false;
}

std::string endpoint_text(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

}  // namespace

PeerUserLookup::~PeerUserLookup() { reset(); }

void PeerUserLookup::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

PeerUser PeerUserLookup::client_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (!local.address().is_v4() || !remote.address().is_v4())
        return {boost::none, "not an IPv4 connection"};
    PeerUser found = ask(local, remote);
    // A socket left in a bad state (a reply that did not fit, say) is
    // replaced rather than trusted with the next question.
    if (!found.uid && fd_ < 0) found = ask(local, remote);
    return found;
}

PeerUser PeerUserLookup::ask(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (fd_ < 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return {boost::none, errno_text("no NETLINK_SOCK_DIAG socket", errno)};
    }

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The client's socket: its own end is our remote end.
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = htons(remote.port());
    id.idiag_dport = htons(local.port());
    id.idiag_src[0] = htonl(remote.address().to_v4().to_uint());
    id.idiag_dst[0] = htonl(local.address().to_v4().to_uint());
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        const int error = sent < 0 ? errno : EIO;
        reset();
        return {boost::none, errno_text("sock_diag request failed", error)};
    }

    // The kernel answers while handling the request, so the reply is queued
    // by now; the wait is only a bound for a kernel that does otherwise.
    alignas(nlmsghdr) std::array<char, 8192> reply;
    for (int attempts = 0; attempts < 8; ++attempts) {
        ssize_t got = ::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) break;
            continue;
        }
        if (got < 0) {
            const int error = errno;
            reset();
            return {boost::none, errno_text("sock_diag reply failed", error)};
        }
        std::size_t left = static_cast<std::size_t>(got);
        for (auto* part = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(part, left);
             part = NLMSG_NEXT(part, left)) {
            if (part->nlmsg_seq != sequence_) continue;  // an answer to a question given up on
            if (part->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(part));
                if (failure->error == -ENOENT) return {boost::none, "the client's socket was not found", true};
                return {boost::none, errno_text("sock_diag refused the lookup", -failure->error)};
            }
            if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY || part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
            const inet_diag_sockid& at = socket->id;
            // Only the exact socket asked for; a listener bound to the
            // client's port would also match the kernel's lookup.
            if (at.idiag_sport != id.idiag_sport || at.idiag_dport != id.idiag_dport ||
                !same_address(at.idiag_src, socket->idiag_family, remote.address().to_v4()) ||
                !same_address(at.idiag_dst, socket->idiag_family, local.address().to_v4()))
                return {boost::none, "the kernel answered for another socket"};
            // A client socket already closed (orphaned, or in TIME_WAIT) has
            // no inode, and the kernel reports its owner as root.
            if (socket->idiag_inode == 0) return {boost::none, "the client's socket is already closed", true};
            return {static_cast<uid_t>(socket->idiag_uid), {}};
        }
    }
    reset();
    return {boost::none, "no sock_diag reply"};
}

constexpr std::chrono::seconds RefusalReports::kInterval;
constexpr std::size_t RefusalReports::kKeys;

bool RefusalReports::due(std::int64_t key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_.find(key);
    if (it != last_.end()) {
        if (now - it->second < kInterval) return false;
        it->second = now;
        return true;
    }
    if (last_.size() >= kKeys) {
        for (auto old = last_.begin(); old != last_.end();)
            old = now - old->second >= kInterval ? last_.erase(old) : std::next(old);
        // Still full: that many keys within a minute are reported by their
        // first ones.
        if (last_.size() >= kKeys) return false;
    }
    last_.emplace(key, now);
    return true;
}

namespace {

// Every refusal has a key of its own in the reports: the uid of a foreign
// user, or, below zero, the reason the user is unknown.
std::int64_t unknown_key(const std::string& error) {
    return -1 - static_cast<std::int64_t>(std::hash<std::string>()(error) & 0x7fffffff);
}

http_handling::Response refusal(const std::string& message) {
    return http_handling::protocol_error_response(boost::beast::http::status::forbidden, "InVornak:foreignUser",
                                                  message);
}

}  // namespace

boost::optional<http_handling::Response> check_peer(PeerUserLookup& lookup, const tcp::socket& socket, EventHub& events,
                                        RefusalReports& reports) {
    boost::system::error_code ec_local, ec_remote;
    const tcp::endpoint local = socket.local_endpoint(ec_local);
    const tcp::endpoint remote = socket.remote_endpoint(ec_remote);
    PeerUser peer;
    if (ec_local || ec_remote) peer.error = "the connection's addresses are unknown: " + (ec_local ? ec_local : ec_remote).message();
    else peer = lookup.client_owner(local, remote);

    if (peer.uid) {
        const uid_t own = ::geteuid();
        if (*peer.uid == own || *peer.uid == 0) return boost::none;
        if (reports.due(*peer.uid, std::chrono::steady_clock::now()))
            events.log("WARN", "connection refused: foreign user",
                       {{"uid", std::to_string(*peer.uid)}, {"served_uid", std::to_string(own)},
                        {"remote", endpoint_text(remote)}});
        return refusal("this server serves only the user it runs as (uid " + std::to_string(own) + ")");
    }
    if (reports.due(unknown_key(peer.error), std::chrono::steady_clock::now()))
        events.log("WARN", "connection refused: the peer's user is unknown",
                   {{"error", peer.error}, {"remote", ec_remote ? std::string("unknown") : endpoint_text(remote)}});
    return refusal("the server could not learn which user is connecting (" + peer.error + ")");
}

}  // namespace in_vornak
}  // namespace navo
