#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct ares_channeldata;

// The c-ares channels and the poll loop that drives them. Queries are started with callbacks
// and any number may be in flight at once; whoever needs answers runs Step until what it
// waits for is known. The loop is its own poll(), never an event loop, so nothing else of the
// program runs meanwhile.
//
// Each try of a query waits kTryTimeout, the next one twice as long, two tries per server: a
// query to one dead server gives up after 2.4 s. Every try has a channel of its own, so that a
// caller that paces its questions can also pace their second tries (Query's `attempt`)
// instead of c-ares sending them all at once when a burst was lost.
//
// Answers that come faster than they are read wait in the sockets' receive buffers; what does
// not fit is dropped by the kernel and costs its question a whole try. The channel asks for
// kReceiveBuffer and reads back what the kernel granted (logged once through `vellory.rbl`
// when it is less); AnswerRoom tells the callers how many answers that holds.
class DnsResolver {
public:
    static constexpr std::chrono::milliseconds kTryTimeout{800};
    static constexpr int kTries = 2;
    static constexpr int kReceiveBuffer = 4 << 20;
    // What one answer's datagram takes of a receive buffer at most, with the kernel's own
    // accounting (a small answer costs about 800 bytes on loopback, a longer TXT one 1.3 KB).
    static constexpr int kBytesPerAnswer = 2048;

    struct Reply {
        int status;        // an ARES_* code; ARES_SUCCESS when `answer` holds the server's answer
        QByteArray answer; // the answer in wire form
        int timeouts = 0;  // tries that timed out before this end
    };
    using Callback = std::function<void(const Reply&)>;

    DnsResolver();
    ~DnsResolver(); // pending queries end with ARES_EDESTRUCTION
    DnsResolver(const DnsResolver&) = delete;
    DnsResolver& operator=(const DnsResolver&) = delete;

    // Points the channel at the servers of an [RBL] "DnsServers" value (empty: the system's
    // resolvers of /etc/resolv.conf). A changed value, or a changed /etc/resolv.conf for the
    // empty one, makes a new channel; queries still pending on the old one end with
    // ARES_EDESTRUCTION. True when a new channel was made.
    bool Configure(const QString& serverSetting);

    // Starts a query of class IN; the callback runs exactly once, maybe at once (a name that
    // cannot be encoded, no servers), else from Step, the destructor or a new channel. With
    // `attempt` from 0 to kTries - 1 only that try is made (ARES_ETIMEOUT when it times out,
    // the caller makes the next); otherwise all of them.
    void Query(const QString& name, int type, Callback callback, int attempt = kAllTries);
    static constexpr int kAllTries = -1;

    // One turn of the loop: waits for the channel's sockets or its next time-out, but not past
    // `until`, and runs the callbacks of what came. Returns at once when nothing is pending.
    void Step(std::chrono::steady_clock::time_point until);

    // For a caller that waits in its own event loop instead of in Step: the sockets a turn
    // waits on, each with the poll events c-ares wants of it, and when the earliest time-out
    // falls (time_point::max() while nothing is pending). Step(now) then takes in what came.
    std::vector<std::pair<int, short>> Sockets() const;
    std::chrono::steady_clock::time_point NextTimeout() const;

    // Queries started whose callback has not run yet.
    int Pending() const { return m_pending; }

    // How many answers the receive buffer of the channel's smallest UDP socket holds; no limit
    // while no socket is open (the first query opens one before it is sent).
    int AnswerRoom() const { return m_answerRoom; }

private:
    struct Channel {
        ares_channeldata* channel = nullptr;
        std::map<int, short> sockets; // fd -> poll events c-ares wants
    };
    struct Asked;
    static void OnSocketState(void* data, int fd, int readable, int writable);
    static int OnSocketCreated(int fd, int type, void* data);
    static void OnQueryDone(void* arg, int status, int timeouts, unsigned char* abuf, int alen);
    void Send(std::unique_ptr<Asked> query);
    void Reset();

    Channel m_channels[kTries]; // try i waits kTryTimeout * 2^i
    QString m_configuration;    // what the channels were made for
    int m_pending = 0;
    int m_answerRoom = std::numeric_limits<int>::max();
};
