#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <map>

struct ares_channeldata;

// One c-ares channel and the poll loop that drives it. Queries are started with callbacks and
// any number may be in flight at once; whoever needs answers runs Step until what it waits
// for is known. The loop is its own poll(), never an event loop, so nothing else of the
// program runs meanwhile.
//
// Each try of a query waits kTryTimeout, the next one twice as long (c-ares doubles it), two
// tries per server: a query to one dead server gives up after 2.4 s.
class DnsResolver {
public:
    static constexpr std::chrono::milliseconds kTryTimeout{800};
    static constexpr int kTries = 2;

    struct Reply {
        int status;        // an ARES_* code; ARES_SUCCESS when `answer` holds the server's answer
        QByteArray answer; // the answer in wire form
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
    // cannot be encoded, no servers), else from Step, the destructor or a new channel.
    void Query(const QString& name, int type, Callback callback);

    // One turn of the loop: waits for the channel's sockets or its next time-out, but not past
    // `until`, and runs the callbacks of what came. Returns at once when nothing is pending.
    void Step(std::chrono::steady_clock::time_point until);

    // Queries started whose callback has not run yet.
    int Pending() const { return m_pending; }

private:
    static void OnSocketState(void* data, int fd, int readable, int writable);
    void Reset();

    ares_channeldata* m_channel = nullptr;
    QString m_configuration; // what the channel was made for
    std::map<int, short> m_sockets; // fd -> poll events c-ares wants
    int m_pending = 0;
};
